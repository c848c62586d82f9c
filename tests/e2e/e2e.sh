# shellcheck shell=bash
# Helpers for tests that run the real updater on emulated Korvels (scripts/emulate) and watch
# its window. Source this file from a bash test that runs under scripts/with-xvfb; it sources
# tests/support/window.sh, whose helpers (poll, fail, window_click, ...) are all available.
# Helpers that find something print it; those that check something fail the test.
#
#   updater_start NAME [EMULATE OPTIONS...]
#                         start the updater on an emulated bus (scripts/emulate with the options),
#                         with a control pipe, the flash written to $(flash_of NAME) at the end
#                         and a transfer log; waits for the window. Sets RUNNER_PID (the
#                         emulator), UPDATER_PID (the updater) and UPDATER_WINDOW for the helpers
#                         below; not in a subshell.
#   bus NAME COMMAND      plug or unplug on that bus: "plug [K]", "unplug [K]"
#   log_of NAME           the diagnostic log: the lines that start with "INFO : ", "ERROR: " or
#                         "Memory desc: "
#   wait_for_log NAME TEXT [COUNT] [SECONDS]
#                         wait until the log has COUNT (default 1) lines that contain TEXT
#   expect_log NAME FILE  the whole log must equal FILE, line for line
#   window_shows          prints "STATUS BUTTON BAR": the reference pictures (see references.sh)
#                         that the window's status line, button and progress bar show now, each
#                         "unknown" if none
#   expect_shown STATUS BUTTON [SECONDS]
#                         wait until the window shows the status line STATUS and the button
#                         BUTTON; fails after SECONDS (default 10)
#   expect_button BUTTON [SECONDS]
#                         the same for the button alone
#   still_shown STATUS BUTTON
#                         the window shows them now (no waiting)
#   click_update          click the Update button and move the pointer out of the way
#   box_titled TITLE [SECONDS]
#                         wait for the final box TITLE (at most SECONDS, default 60) while the
#                         updater runs; prints its id
#   final_box [SECONDS]   the same for whichever final box comes; prints "TITLE ID"
#   expect_box_look BOX REFERENCE
#                         the box shows exactly what the reference box REFERENCE shows (size,
#                         icon, title and text)
#   expect_box TITLE REFERENCE [SECONDS]
#                         both of the above; prints the box's id
#   separate_box_from_window BOX
#                         move the main window away from the box, to see what it shows behind it
#   dismiss_box BOX       press Return in the box; wait (at most 5 s) for the updater to end and
#                         print how many ms after Return it did
#   expect_clean_exit     wait for the emulator to finish; fails unless it and the updater ended
#                         with status 0 (not in a subshell)
#   close_updater         close the main window as the user would, then expect_clean_exit
#   flash_of NAME         the file holding Korvel 1's flash after the run (Korvel K: .K appended)
#   transfers_of NAME     the emulator's transfer log
#   make_flash FILE PAGES BYTES [OLD]
#                         the flash expected after a run: BYTES bytes of the firmware image,
#                         erased (0xFF) up to PAGES 2 KB pages, then OLD's bytes (or 0xFF) to the
#                         end of the 128 KB flash
#   make_expected_flash FILE FLASH OLD SECTORS
#                         the same from a case's words (failure-cases): "unchanged" (OLD),
#                         "erased=PAGES written=BLOCKS" with a number, all or all-N for each, or
#                         "image" (the image, the sectors that hold it erased), in a flash of
#                         SECTORS (korvel_sectors)
#   make_old_firmware FILE [SIZE]
#                         a full flash of other bytes, to start a Korvel with (--flash-in):
#                         SIZE bytes (sectors_size), by default the Korvel's 128 KB
#   expect_same_file ACTUAL EXPECTED WHAT
#   korvel_sectors LAYOUT the emulated Korvel's flash sectors for a --layout, one "OFFSET SIZE TYPE"
#                         a line (OFFSET from 0x08000000); fails the test on a layout it cannot
#                         model
#   sectors_size SECTORS  how many bytes those sectors hold
#   image_sectors SECTORS the sectors of those that hold bytes of the image
#   image_block_count SECTORS
#                         how many data blocks an update writes into those sectors
#   erases_sent NAME      the addresses of the page erase commands the Korvel took, one a line
#                         (0x%08x)
#   blocks_sent NAME      how many data blocks the Korvel took
#   mass_erases_sent NAME how many mass erase commands (0x41 without an address) the Korvel was
#                         sent
#   idle_requests_sent NAME
#                         how many clear-status and abort requests the Korvel was sent
#   table_rows TABLE      the rows of a case table (failure-cases, bootloader-cases), one a line,
#                         columns separated by '|' without the blanks around them
#
# What an update does to the image is worked out from the image's size: image_pages (2 KB pages
# erased), image_blocks and last_block_length (2048-byte blocks written).
#
# Environment: KORVEL_APP (the updater), KORVEL_EMULATE (scripts/emulate), KORVEL_EMULATOR (its
# runner), KORVEL_FIRMWARE (the image the updater embeds), KORVEL_FIRMWARE_VERSION (the version
# the build declared), KORVEL_E2E_REFERENCES (pictures made by references.sh),
# KORVEL_SCREENSHOTS (where failure pictures go).

source "$(dirname "${BASH_SOURCE[0]}")/../support/window.sh"

app=${KORVEL_APP:?set KORVEL_APP to the updater binary}
emulate=${KORVEL_EMULATE:?set KORVEL_EMULATE to scripts/emulate}
: "${KORVEL_EMULATOR:?set KORVEL_EMULATOR to the emulator runner}"
export KORVEL_EMULATOR
firmware=${KORVEL_FIRMWARE:?set KORVEL_FIRMWARE to the embedded firmware image}
firmware_version=${KORVEL_FIRMWARE_VERSION:?set KORVEL_FIRMWARE_VERSION to the declared firmware version}
references=${KORVEL_E2E_REFERENCES:?set KORVEL_E2E_REFERENCES to the reference pictures}
# Where the panel's children are in the window (references.sh records it from the harness).
layout_file=$references/layout.txt

# --- The image on the emulated Korvel ---------------------------------------------------------

# The Korvel's default layout: 64 pages of 2 KB from 0x08000000. Erasing takes the pages the
# image touches; programming writes blocks of 2048 bytes, the last one holding what is left.
readonly default_layout="@Internal Flash  /0x08000000/064*0002Kg"
readonly flash_start=$((0x08000000)) page_size=2048 block_size=2048 flash_pages=64
readonly flash_size=$((flash_pages * page_size))
image_size=$(stat -c %s "$firmware")
readonly image_size
readonly image_pages=$(((image_size + page_size - 1) / page_size))
readonly image_blocks=$(((image_size + block_size - 1) / block_size))
readonly last_block_length=$((image_size - (image_blocks - 1) * block_size))
# How many clear-status and abort requests the updater sends a Korvel that stays out of dfuIDLE
# before it gives up on it.
# shellcheck disable=SC2034 # for the tests that source this file
readonly most_idle_requests=5
[ "$image_pages" -le "$flash_pages" ] || fail "the $image_size-byte image does not fit the emulated Korvel's flash"

# shellcheck disable=SC2034 # for the tests that source this file
readonly success_text="Korvel firmware successfully updated to version $firmware_version."$'\n'"Switch the Korvel off and on again to complete the Update."

# What a test build says when it refuses a Korvel that is not emulated (the box "refused" of
# failure-cases).
# shellcheck disable=SC2034 # for the tests that source this file
readonly refusal_text="This test build of the updater updates only emulated Korvels, so it has left your Korvel untouched."$'\n'"To update your Korvel, use an updater built with the real Korvel firmware."

# What a test build says when the Korvel has gone from the bus by the time the update opens it
# (the box "disconnected" of the case tables).
# shellcheck disable=SC2034 # for the tests that source this file
readonly disconnected_text="The Korvel was disconnected before the update could start. Nothing was changed."$'\n'"Connect the Korvel again in its boot loader mode, then start the updater again."

# Updates through the real program, one row each: failure-cases (the updates that fail) and
# bootloader-cases (boot loaders other than a Korvel's that answer as one); see failure-cases's
# head for the columns, which both share.
case_tables_dir=$(dirname "${BASH_SOURCE[0]}")
case_tables=(failure-cases bootloader-cases)
# The failure boxes that tests other than the tables' rows expect (two-copies.sh: 0x212).
script_boxes=(0x212)
# shellcheck disable=SC2034 # for the tests that source this file
readonly case_tables_dir case_tables script_boxes

table_rows() {
  awk -F'|' -v OFS='|' '/^[[:space:]]*(#|$)/ { next }
    { for (i = 1; i <= NF; i++) gsub(/^[[:space:]]+|[[:space:]]+$/, "", $i); $1 = $1; print }' \
    "$case_tables_dir/$1"
}

# --- The updater on its bus ---------------------------------------------------------------------

updater_start() {
  local name=$1
  shift
  [ -s "$references/bands.txt" ] || fail "no reference pictures in $references (run the test e2e.references)"
  xdotool mousemove 1023 767
  app_start "$name" "$emulate" --control "$WINDOW_TEST_DIR/$name.control" \
    --flash-out "$WINDOW_TEST_DIR/$name.flash" --transfer-log "$WINDOW_TEST_DIR/$name.transfers" \
    "$@" -- "$app"
  RUNNER_PID=$APP_PID
  UPDATER_WINDOW=$(window_titled "Korvel Firmware Updater")
  UPDATER_PID=$(pgrep -P "$RUNNER_PID" | head -n1)
  [ -n "$UPDATER_PID" ] || fail "the updater does not run under the emulator"
}

bus() {
  echo "$2" >"$WINDOW_TEST_DIR/$1.control"
}

transfers_of() {
  echo "$WINDOW_TEST_DIR/$1.transfers"
}

flash_of() {
  echo "$WINDOW_TEST_DIR/$1.flash"
}

expect_clean_exit() {
  app_wait_exit "$RUNNER_PID" 10 "the updater on its emulated bus"
}

close_updater() {
  window_close "$UPDATER_WINDOW"
  expect_clean_exit
}

# --- The diagnostic log -------------------------------------------------------------------------

log_of() {
  grep -E '^(INFO : |ERROR: |Memory desc: )' "$WINDOW_TEST_DIR/$1.err" || true
}

log_has() {
  [ "$(log_of "$1" | grep -cF -- "$2")" -ge "$3" ]
}

wait_for_log() {
  local name=$1 text=$2 count=${3:-1} seconds=${4:-10}
  poll "$seconds" log_has "$name" "$text" "$count" || fail "the log of $name never had $count line(s) with \"$text\""
}

expect_log() {
  local name=$1 expected=$2
  log_of "$name" >"$WINDOW_TEST_DIR/$name.log"
  if ! diff -u "$expected" "$WINDOW_TEST_DIR/$name.log" >"$WINDOW_TEST_DIR/$name.log-diff"; then
    head -n 40 "$WINDOW_TEST_DIR/$name.log-diff" >&2
    fail "the diagnostic log of $name differs from the expected lines (diff above)"
  fi
}

log_found() {
  echo "INFO : found Korvel in DFU mode"
  echo "INFO : found Korvel DFU interface - if:0 alt:0"
}

# Opening, claiming, idle, and reading the layout string, up to its parsing.
log_initialising() {
  echo "INFO : claiming & configuring DFU interface ..."
  echo "INFO : Korvel DFU interface claimed & configured, setting to IDLE state"
  echo "INFO : setting DFU interface to IDLE"
  echo "INFO : DFU interface is IDLE, proceeding ..."
  echo "INFO : getting memory descriptors"
  echo "INFO : parsing memory descriptors"
}

log_default_layout_parsed() {
  echo "INFO : found STM memory descriptor - parsing [$default_layout] ..."
  echo "INFO : parsed STM string descriptor successfully"
  echo "Memory desc: 0x8000000 - ${flash_pages}sectors of ${page_size}bytes. Type: 103"
}

# Pages 1 to N.
log_erasing() {
  local page address
  for page in $(seq 0 $(($1 - 1))); do
    address=$((flash_start + page * page_size))
    printf 'INFO : erasing 0x%x - 0x%x\n' "$address" $((address + page_size - 1))
  done
}

# Blocks 1 to N of the image.
log_programming() {
  local block address length
  for block in $(seq 0 $(($1 - 1))); do
    address=$((flash_start + block * block_size))
    length=$((block == image_blocks - 1 ? last_block_length : block_size))
    printf 'INFO : programming 0x%x - 0x%x\n' "$address" $((address + length - 1))
  done
}

log_whole_update() {
  log_found
  log_initialising
  log_default_layout_parsed
  log_erasing "$image_pages"
  log_programming "$image_blocks"
}

# --- What the window shows ----------------------------------------------------------------------

readonly row_bytes=$((400 * 3))

# The rows of the window that show one child each, as "FIRST COUNT": the child's own rows and
# two more above and below for its outline and anti-aliasing. Read from the layout file by
# read_layout, which references.sh calls once it has written the file.
read_layout() {
  status_rows=$(child_rows status)
  button_rows=$(child_rows button)
  bar_rows=$(child_rows bar)
  button_centre=$(awk '$1 == "button" { print $2 + int($4 / 2), $3 + int($5 / 2) }' "$layout_file")
}

child_rows() {
  awk -v kind="$1" '$1 == kind { print $3 - 2, $5 + 4; found = 1 } END { exit !found }' "$layout_file" \
    || fail "no place of the $1 in $layout_file"
}

if [ -s "$layout_file" ]; then
  read_layout
fi

# The hash of some rows ("FIRST COUNT") of a raw 400-pixel-wide RGB picture.
rows_hash() {
  local first count
  read -r first count <<<"$2"
  dd if="$1" bs="$row_bytes" skip="$first" count="$count" status=none | md5sum | cut -d' ' -f1
}

# "STATUS BUTTON BAR": the hashes of the three bands of a raw picture.
band_hashes() {
  echo "$(rows_hash "$1" "$status_rows") $(rows_hash "$1" "$button_rows") $(rows_hash "$1" "$bar_rows")"
}

# "STATUS BUTTON BAR": the names of the reference pictures that the bands of a raw picture show,
# each "unknown" if none.
reference_names() {
  local hashes
  hashes=$(band_hashes "$1")
  awk -v hashes="$hashes" 'BEGIN { split(hashes, h, " "); kind[1] = "status"; kind[2] = "button"; kind[3] = "bar" }
    { for (i = 1; i <= 3; i++) if ($1 == kind[i] && $3 == h[i]) name[i] = $2 }
    END { for (i = 1; i <= 3; i++) printf "%s%s", (name[i] == "" ? "unknown" : name[i]), (i < 3 ? " " : "\n") }' \
    "$references/bands.txt"
}

# Captures the updater's window as raw RGB into FILE.
capture_raw() {
  import -window "$UPDATER_WINDOW" -depth 8 "rgb:$1" 2>/dev/null || fail "could not capture the window"
  [ "$(stat -c %s "$1")" = $((row_bytes * 200)) ] || fail "the window is not 400 x 200"
}

window_shows() {
  local raw="$WINDOW_TEST_DIR/window.$BASHPID.rgb"
  capture_raw "$raw"
  reference_names "$raw"
  rm -f "$raw"
}

# True if the window shows the status line STATUS and the button BUTTON now.
shows() {
  local shown
  shown=$(window_shows) && [[ $shown == "$1 $2 "* ]]
}

shows_button() {
  local shown
  shown=$(window_shows) && [[ $(cut -d' ' -f2 <<<"$shown") == "$1" ]]
}

expect_shown() {
  poll "${3:-10}" shows "$1" "$2" \
    || fail "the window shows \"$(window_shows)\" (status button bar), not status \"$1\" and button \"$2\""
}

# The button only: the status line may pass through a phase too short to be caught.
expect_button() {
  poll --every 0.02 "${2:-10}" shows_button "$1" \
    || fail "the window shows \"$(window_shows)\" (status button bar), not the button \"$1\""
}

still_shown() {
  shows "$1" "$2" || fail "the window shows \"$(window_shows)\" (status button bar), not status \"$1\" and button \"$2\""
}

click_update() {
  # shellcheck disable=SC2086 # "x y"
  window_click "$UPDATER_WINDOW" $button_centre
  # Away from every window, so that nothing is drawn hovered.
  xdotool mousemove 1023 767
}

# --- The final box ------------------------------------------------------------------------------

# A viewable window TITLE while the updater runs; fails the test once it has ended without one.
box_while_updater_runs() {
  if process_ended "$RUNNER_PID"; then
    fail "the updater ended without a box \"$1\""
  fi
  viewable_window_titled "$1"
}

box_titled() {
  local seconds=${2:-60}
  poll "$seconds" box_while_updater_runs "$1" || fail "no box \"$1\" within $seconds s"
}

# The check that the updater still runs comes first, in this shell: within $(...) its failure
# would end only the subshell, and the poll would go on to its time-out.
either_final_box() {
  local id
  if process_ended "$RUNNER_PID"; then
    fail "the updater ended without a final box"
  fi
  if id=$(viewable_window_titled "Update Complete"); then
    echo "Update Complete $id"
  elif id=$(viewable_window_titled "Update Failed"); then
    echo "Update Failed $id"
  else
    return 1
  fi
}

# Whichever final box comes first, while the updater runs (at most SECONDS, default 60);
# prints "TITLE ID", so that a test expecting one of them fails as soon as the other is up.
final_box() {
  local seconds=${1:-60}
  poll "$seconds" either_final_box || fail "no final box within $seconds s"
}

# Moves a window's frame to X,Y, asking again while the window manager has not done it: its
# client area is then within a frame's width of the place.
move_window() {
  local wid=$1 x=$2 y=$3
  for _ in $(seq 10); do
    xdotool windowmove "$wid" "$x" "$y" >/dev/null 2>&1 || true
    poll 0.5 window_near "$wid" "$x" "$y" && return 0
  done
  fail "could not move window $wid to $x,$y (it is at $(geometry_now "$wid"))"
}

window_near() {
  local geometry at_x at_y
  geometry=$(geometry_now "$1") || return 1
  read -r at_x at_y _ <<<"$geometry"
  [ $((at_x - $2)) -ge 0 ] && [ $((at_x - $2)) -le 40 ] && [ $((at_y - $3)) -ge 0 ] && [ $((at_y - $3)) -le 40 ]
}

# The final box opens over the middle of the main window, or on a busy machine now and then
# elsewhere, partly off the screen, or beneath the main window (it belongs to no window): it is
# moved whole into the bottom right corner and raised, as a user would drag it into view.
place_box() {
  local screen_w screen_h geometry width height
  read -r screen_w screen_h < <(xwininfo -root | awk '/^ *Width:/ {w=$NF} /^ *Height:/ {h=$NF} END {print w, h}')
  geometry=$(window_geometry "$1")
  read -r _ _ width height <<<"$geometry"
  move_window "$1" $((screen_w - width - 10)) $((screen_h - height - 10))
  xdotool windowraise "$1" >/dev/null 2>&1 || true
}

# The main window goes to the top left corner, away from the box, to be seen whole.
separate_box_from_window() {
  local box=$1 main box_geometry main_x main_y main_w main_h x y width height
  move_window "$UPDATER_WINDOW" 0 0
  main=$(window_geometry "$UPDATER_WINDOW")
  read -r main_x main_y main_w main_h <<<"$main"
  box_geometry=$(window_geometry "$box")
  read -r x y width height <<<"$box_geometry"
  [ "$x" -ge $((main_x + main_w + 10)) ] || [ "$y" -ge $((main_y + main_h + 10)) ] \
    || fail "the box ($x,$y ${width}x$height) still covers the main window (to $((main_x + main_w)),$((main_y + main_h)))"
}

# The box without the band of its OK button: the button is drawn with the keyboard focus once the
# window manager has given the box the focus (a moment after it opens, or not at all), and an
# edge of it depends on how it was repainted. The button's text is the box's constant "OK".
readonly box_button_band=64

# Captures BOX into box.png and box.rgb and prints what it looks like: "WxH hash" of the picture
# without its button band.
box_look_now() {
  local picture="$WINDOW_TEST_DIR/box.png" size
  import -window "$1" "$picture" 2>/dev/null || fail "could not capture the box"
  size=$(identify -format '%wx%h' "$picture")
  convert "$picture" -depth 8 "rgb:$WINDOW_TEST_DIR/box.rgb"
  echo "$size $(dd if="$WINDOW_TEST_DIR/box.rgb" bs=$((${size%x*} * 3)) count=$((${size#*x} - box_button_band)) \
    status=none | md5sum | cut -d' ' -f1)"
}

box_looks() {
  local look
  place_box "$1"
  look=$(box_look_now "$1") && [ "$look" = "$2" ]
}

expect_box_look() {
  local box=$1 reference=$2 want
  want=$(awk -v name="$reference" '$1 == "box" && $2 == name { print $3 " " $4 }' "$references/bands.txt")
  [ -n "$want" ] || fail "no reference box \"$reference\""
  poll 10 box_looks "$box" "$want" && return 0
  mkdir -p "$KORVEL_SCREENSHOTS"
  cp "$WINDOW_TEST_DIR/box.png" "$KORVEL_SCREENSHOTS/$WINDOW_TEST_NAME-box.png"
  echo "windows from the bottom up: $(xprop -root _NET_CLIENT_LIST_STACKING); the box: $box" >&2
  fail "the box (now $(box_look_now "$box")) differs from the reference box $reference ($want)" \
    "(see $KORVEL_SCREENSHOTS/$WINDOW_TEST_NAME-box.png and $references/box-$reference.png)"
}

expect_box() {
  local box
  box=$(box_titled "$1" "${3:-60}")
  expect_box_look "$box" "$2"
  echo "$box"
}

# The ms count starts at the first Return, so that a key the box missed and had to be pressed
# again shows in it. The updater runs under the emulator: it is watched, not waited for.
dismiss_box() {
  local started
  started=$(now_ms)
  window_dismiss "$1" Return
  poll --every 0.01 5 process_ended "$UPDATER_PID" || fail "the updater still runs 5 s after the box was dismissed"
  echo $(($(now_ms) - started))
}

# --- Flash --------------------------------------------------------------------------------------

erased() {
  head -c "$1" /dev/zero | tr '\0' '\377'
}

# FILE: BYTES bytes of the image, erased up to ERASED_BYTES, then OLD's bytes from there, in a
# flash of SIZE bytes (the rest erased, or OLD cut short).
flash_image() {
  local file=$1 erased_bytes=$2 bytes=$3 old=$4 size=$5 length
  {
    head -c "$bytes" "$firmware"
    erased $((erased_bytes - bytes))
    tail -c +$((erased_bytes + 1)) "$old"
  } >"$file"
  length=$(stat -c %s "$file")
  if [ "$length" -lt "$size" ]; then
    erased $((size - length)) >>"$file"
  else
    truncate -s "$size" "$file"
  fi
}

make_flash() {
  flash_image "$1" $(($2 * page_size)) "$3" "${4:-/dev/null}" "$flash_size"
}

# "all", "all-N" or N, of TOTAL.
count_of() {
  local words=$1 total=$2
  case $words in
    all) echo "$total" ;;
    all-*) echo $((total - ${words#all-})) ;;
    *) echo $((10#$words)) ;;
  esac
}

sectors_size() {
  awk '{ size += $2 } END { print size + 0 }' <<<"$1"
}

make_expected_flash() {
  local file=$1 words=$2 old=$3 sectors=$4 size erased written
  size=$(sectors_size "$sectors")
  case $words in
    unchanged)
      flash_image "$file" 0 0 "$old" "$size"
      ;;
    image)
      erased=$(image_sectors "$sectors" | awk 'END { print $1 + $2 }')
      flash_image "$file" "$erased" "$image_size" "$old" "$size"
      ;;
    *)
      [[ $words =~ ^erased=(all|all-[0-9]+|[0-9]+)\ written=(all|all-[0-9]+|[0-9]+)$ ]] \
        || fail "the flash \"$words\" is not \"unchanged\", \"image\" or \"erased=PAGES written=BLOCKS\""
      erased=$(count_of "${BASH_REMATCH[1]}" "$image_pages")
      written=$(count_of "${BASH_REMATCH[2]}" "$image_blocks")
      flash_image "$file" $((erased * page_size)) $((written < image_blocks ? written * block_size : image_size)) \
        "$old" "$size"
      ;;
  esac
}

# The emulator takes a text that is no layout at all (not "@NAME/0x...") as the default layout;
# of the others this models one address group at 0x08000000 whose runs are "COUNT*SIZE", a
# multiplier (K, M, B, a blank or none, which mean bytes) and a type letter, at most 16 MB in
# all. Any other layout fails the test: the flash expected on it would be wrong.
korvel_sectors() {
  local layout=$1 sectors
  if [[ ! $layout =~ ^@[^/]*/0x ]]; then
    korvel_sectors "$default_layout"
    return
  fi
  sectors=$(awk -v layout="$layout" 'BEGIN {
      offset = 0
      if (!match(layout, "^@[^/]*/0x0*8000000/")) exit 1
      runs = split(substr(layout, RLENGTH + 1), run, ",")
      for (i = 1; i <= runs; i++) {
        if (!match(run[i], "^[0-9]+[*][0-9]+[KMB ]?[a-g]$")) exit 1
        split(run[i], part, "*")
        unit = substr(part[2], length(part[2]) - 1, 1)
        size = (part[2] + 0) * (unit == "K" ? 1024 : unit == "M" ? 1048576 : 1)
        if (part[1] + 0 == 0 || size == 0) exit 1
        for (j = 0; j < part[1] + 0; j++) {
          sector[++sectors] = offset " " size " " substr(part[2], length(part[2]))
          offset += size
        }
      }
      if (offset > 16 * 1048576) exit 1
      for (i = 1; i <= sectors; i++) print sector[i]
    }') || fail "the tests cannot model the flash of the layout \"$layout\" (only one address group at" \
    "0x08000000 of COUNT*SIZE runs, at most 16 MB)"
  echo "$sectors"
}

image_sectors() {
  awk -v size="$image_size" '$1 < size' <<<"$1"
}

# A block is as long as the sector that holds its first byte, at most 2048 bytes.
image_block_count() {
  awk -v size="$image_size" -v most="$block_size" '{ start[NR] = $1; length_of[NR] = $2 }
    END {
      sector = 1
      for (offset = 0; offset < size; blocks++) {
        while (sector <= NR && offset >= start[sector] + length_of[sector]) sector++
        if (sector > NR) exit 1
        offset += length_of[sector] < most ? length_of[sector] : most
      }
      print blocks + 0
    }' <<<"$1"
}

erases_sent() {
  sed -n 's/.*(DFU_DNLOAD) wValue=0 .* result=ok length=5 data=41\(..\)\(..\)\(..\)\(..\)$/0x\4\3\2\1/p' \
    "$(transfers_of "$1")"
}

blocks_sent() {
  grep -c '(DFU_DNLOAD) wValue=2 .* result=ok length=[1-9]' "$(transfers_of "$1")" || true
}

# Whatever the Korvel answered: sending one is the fault.
mass_erases_sent() {
  grep -cE '\(DFU_DNLOAD\) wValue=0 .* length=1 data=41( |$)' "$(transfers_of "$1")" || true
}

idle_requests_sent() {
  grep -cE '\((DFU_CLRSTATUS|DFU_ABORT)\) ' "$(transfers_of "$1")" || true
}

make_old_firmware() {
  yes "Korvel firmware 1.9.7 " | head -c "${2:-$flash_size}" >"$1" || true
}

expect_same_file() {
  local actual=$1 expected=$2 what=$3 where
  [ -f "$actual" ] || fail "$what: no file $actual"
  if ! where=$(cmp "$actual" "$expected" 2>&1); then
    fail "$what differs from what was expected: $where"
  fi
}
