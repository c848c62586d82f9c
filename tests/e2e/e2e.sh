# shellcheck shell=bash
# Helpers for tests that run the real updater on emulated Korvels (scripts/emulate) and watch
# its window. Source this file from a bash test that runs under scripts/with-xvfb; it sources
# tests/support/window.sh, whose helpers (fail, window_click, ...) are all available.
#
#   updater_start NAME [EMULATE OPTIONS...]
#                         start the updater on an emulated bus (scripts/emulate with the options),
#                         with a control pipe, the flash written to $(flash_of NAME) at the end
#                         and a transfer log; waits for the window and sets RUNNER_PID (the
#                         emulator), UPDATER_PID (the updater) and UPDATER_WINDOW
#   bus NAME COMMAND      plug or unplug on that bus: "plug [K]", "unplug [K]"
#   log_of NAME           the diagnostic log: the lines that start with "INFO : ", "ERROR: " or
#                         "Memory desc: "
#   wait_for_log NAME TEXT [COUNT] [SECONDS]
#                         wait until the log has COUNT (default 1) lines that contain TEXT
#   expect_log NAME FILE  the whole log must equal FILE, line for line
#   expect_shown STATUS BUTTON [SECONDS]
#                         wait until the window shows the status line STATUS and the button
#                         BUTTON (names of reference pictures, see references.sh); fails after
#                         SECONDS (default 10)
#   expect_button BUTTON [SECONDS]
#                         the same for the button alone
#   still_shown STATUS BUTTON
#                         the window shows them now (no waiting)
#   click_update          click the Update button and move the pointer out of the way
#   expect_box TITLE REFERENCE [SECONDS]
#                         wait for the final box TITLE (at most SECONDS, default 60) and check
#                         that it shows exactly what the reference box REFERENCE shows (size,
#                         icon, title and text); sets BOX_WINDOW, and BOX_SHOWN_MS to when it was
#                         first seen
#   separate_box_from_window
#                         after expect_box: move the main window away from the box, to see what
#                         it shows behind the box
#   dismiss_box_and_wait_exit [SECONDS]
#                         press Return in the box; wait for the updater to end (at most SECONDS,
#                         default 5) and for the emulator to finish; sets EXIT_MS (from Return to
#                         the updater's end); fails unless both ended with status 0
#   close_and_wait_exit   close the main window as the user would; both must end with status 0
#   flash_of NAME         the file holding Korvel 1's flash after the run (Korvel K: .K appended)
#   transfers_of NAME     the emulator's transfer log
#   make_flash FILE PAGES_OF_IMAGE BYTES_OF_IMAGE [OLD]
#                         the flash expected after a run: BYTES_OF_IMAGE bytes of the firmware
#                         image, erased (0xFF) up to PAGES_OF_IMAGE 2 KB pages, then OLD's bytes
#                         (or 0xFF) to the end of the 128 KB flash
#   make_old_firmware FILE
#                         a full flash of other bytes, to start a Korvel with (--flash-in)
#   expect_same_file ACTUAL EXPECTED WHAT
#
# Environment: KORVEL_APP (the updater), KORVEL_EMULATE (scripts/emulate), KORVEL_EMULATOR (its
# runner), KORVEL_FIRMWARE (the image the updater embeds), KORVEL_E2E_REFERENCES (pictures made
# by references.sh), KORVEL_SCREENSHOTS (where failure pictures go).

source "$(dirname "${BASH_SOURCE[0]}")/../support/window.sh"

app=${KORVEL_APP:?set KORVEL_APP to the updater binary}
emulate=${KORVEL_EMULATE:?set KORVEL_EMULATE to scripts/emulate}
: "${KORVEL_EMULATOR:?set KORVEL_EMULATOR to the emulator runner}"
export KORVEL_EMULATOR
firmware=${KORVEL_FIRMWARE:?set KORVEL_FIRMWARE to the embedded firmware image}
references=${KORVEL_E2E_REFERENCES:?set KORVEL_E2E_REFERENCES to the reference pictures}

# The expected logs, flash contents and fault positions below count the pages and blocks of
# firmware 2.0.2: 36 pages erased, 35 blocks of 2048 bytes and one of 188.
[ "$(stat -c %s "$firmware")" = 71868 ] || fail "these tests expect the 71,868-byte image of firmware 2.0.2"

readonly flash_size=$((64 * 2048))
readonly row_bytes=$((400 * 3))

# Rows of the window (400 pixels wide) that hold one thing each, as "first count".
readonly status_rows="88 24"
readonly button_rows="163 28"
readonly bar_rows="123 28"

updater_start() {
  local name=$1
  shift
  [ -s "$references/bands.txt" ] || fail "no reference pictures in $references (run the test e2e.references)"
  xdotool mousemove 1023 767
  app_start "$name" "$emulate" --control "$WINDOW_TEST_DIR/$name.control" \
    --flash-out "$WINDOW_TEST_DIR/$name.flash" --transfer-log "$WINDOW_TEST_DIR/$name.transfers" \
    "$@" -- "$app"
  RUNNER_PID=$APP_PID
  UPDATER_WINDOW=$(window_titled "$MAIN_WINDOW_TITLE")
  UPDATER_PID=$(pgrep -P "$RUNNER_PID" | head -n1)
  [ -n "$UPDATER_PID" ] || fail "the updater does not run under the emulator"
}

# The final box opens over the middle of the main window, or on a busy machine now and then
# elsewhere, partly off the screen, or beneath the main window (it belongs to no window): it is
# moved whole into the bottom right corner and raised, as a user would drag it into view.
place_box() {
  local screen_w screen_h
  read -r screen_w screen_h < <(xwininfo -root | awk '/^ *Width:/ {w=$NF} /^ *Height:/ {h=$NF} END {print w, h}')
  window_geometry "$BOX_WINDOW"
  move_window "$BOX_WINDOW" $((screen_w - WIN_W - 10)) $((screen_h - WIN_H - 10))
  xdotool windowraise "$BOX_WINDOW" >/dev/null 2>&1 || true
}

# The main window goes to the top left corner, away from the box, to be seen whole.
separate_box_from_window() {
  local main_right main_bottom
  move_window "$UPDATER_WINDOW" 0 0
  main_right=$((WIN_X + WIN_W))
  main_bottom=$((WIN_Y + WIN_H))
  window_geometry "$BOX_WINDOW"
  [ "$WIN_X" -ge $((main_right + 10)) ] || [ "$WIN_Y" -ge $((main_bottom + 10)) ] \
    || fail "the box ($WIN_X,$WIN_Y ${WIN_W}x$WIN_H) still covers the main window (to $main_right,$main_bottom)"
}

# Moves a window's frame to X,Y, asking again while the window manager has not done it: its
# client area is then within a frame's width of the place. Sets WIN_X ... as window_geometry.
move_window() {
  local wid=$1 x=$2 y=$3
  for _ in $(seq 10); do
    xdotool windowmove "$wid" "$x" "$y" >/dev/null 2>&1 || true
    for _ in $(seq 10); do
      sleep 0.05
      window_geometry "$wid"
      [ $((WIN_X - x)) -ge 0 ] && [ $((WIN_X - x)) -le 40 ] && [ $((WIN_Y - y)) -ge 0 ] \
        && [ $((WIN_Y - y)) -le 40 ] && return 0
    done
  done
  fail "could not move window $wid to $x,$y (it is at $WIN_X,$WIN_Y)"
}

bus() {
  echo "$2" >"$WINDOW_TEST_DIR/$1.control"
}

log_of() {
  grep -E '^(INFO : |ERROR: |Memory desc: )' "$WINDOW_TEST_DIR/$1.err" || true
}

wait_for_log() {
  local name=$1 text=$2 count=${3:-1} seconds=${4:-10}
  for _ in $(seq $((seconds * 20))); do
    [ "$(log_of "$name" | grep -cF -- "$text")" -ge "$count" ] && return 0
    sleep 0.05
  done
  fail "the log of $name never had $count line(s) with \"$text\""
}

expect_log() {
  local name=$1 expected=$2
  log_of "$name" >"$WINDOW_TEST_DIR/$name.log"
  if ! diff -u "$expected" "$WINDOW_TEST_DIR/$name.log" >"$WINDOW_TEST_DIR/$name.log-diff"; then
    head -n 40 "$WINDOW_TEST_DIR/$name.log-diff" >&2
    fail "the diagnostic log of $name differs from the expected lines (diff above)"
  fi
}

transfers_of() {
  echo "$WINDOW_TEST_DIR/$1.transfers"
}

flash_of() {
  echo "$WINDOW_TEST_DIR/$1.flash"
}

# --- What the window shows ------------------------------------------------------------------

# The hash of some rows of a raw 400-pixel-wide RGB picture.
rows_hash() {
  local file=$1 first=$2 count=$3
  dd if="$file" bs="$row_bytes" skip="$first" count="$count" status=none | md5sum | cut -d' ' -f1
}

# Which reference of KIND (status, button, bar) the rows show, or "unknown".
reference_name() {
  local kind=$1 hash=$2
  awk -v kind="$kind" -v hash="$hash" '$1 == kind && $3 == hash { print $2; found = 1; exit }
    END { if (!found) print "unknown" }' "$references/bands.txt"
}

# Captures the updater's window as raw RGB into FILE.
capture_raw() {
  import -window "$UPDATER_WINDOW" -depth 8 "rgb:$1" 2>/dev/null || fail "could not capture the window"
  [ "$(stat -c %s "$1")" = $((row_bytes * 200)) ] || fail "the window is not 400 x 200"
}

# Sets SHOWN_STATUS, SHOWN_BUTTON and SHOWN_BAR from a fresh capture.
read_window() {
  local raw="$WINDOW_TEST_DIR/window.rgb"
  capture_raw "$raw"
  # shellcheck disable=SC2086 # "first count"
  SHOWN_STATUS=$(reference_name status "$(rows_hash "$raw" $status_rows)")
  # shellcheck disable=SC2086
  SHOWN_BUTTON=$(reference_name button "$(rows_hash "$raw" $button_rows)")
  # shellcheck disable=SC2086
  SHOWN_BAR=$(reference_name bar "$(rows_hash "$raw" $bar_rows)")
}

expect_shown() {
  local status=$1 button=$2 seconds=${3:-10} deadline
  deadline=$(($(now_ms) + seconds * 1000))
  while :; do
    read_window
    [ "$SHOWN_STATUS" = "$status" ] && [ "$SHOWN_BUTTON" = "$button" ] && return 0
    [ "$(now_ms)" -gt "$deadline" ] && break
    sleep 0.05
  done
  fail "the window shows status \"$SHOWN_STATUS\" and button \"$SHOWN_BUTTON\", not \"$status\" and \"$button\""
}

# The button only: the status line may pass through a phase too short to be caught.
expect_button() {
  local button=$1 seconds=${2:-10} deadline
  deadline=$(($(now_ms) + seconds * 1000))
  while :; do
    read_window
    [ "$SHOWN_BUTTON" = "$button" ] && return 0
    [ "$(now_ms)" -gt "$deadline" ] && break
    sleep 0.02
  done
  fail "the window shows the button \"$SHOWN_BUTTON\", not \"$button\""
}

still_shown() {
  read_window
  [ "$SHOWN_STATUS" = "$1" ] && [ "$SHOWN_BUTTON" = "$2" ] \
    || fail "the window shows status \"$SHOWN_STATUS\" and button \"$SHOWN_BUTTON\", not \"$1\" and \"$2\""
}

click_update() {
  window_click "$UPDATER_WINDOW" 200 177
  # Away from every window, so that nothing is drawn hovered.
  xdotool mousemove 1023 767
}

# --- The final box --------------------------------------------------------------------------

# The box without the band of its OK button: the button is drawn with the keyboard focus once the
# window manager has given the box the focus (a moment after it opens, or not at all), and an
# edge of it depends on how it was repainted. The button's text is the box's constant "OK".
readonly box_button_band=64

# The hash of a box picture without its button band, after its size: "WxH hash".
box_look() {
  local raw=$1 width=$2 height=$3
  echo "${width}x${height} $(dd if="$raw" bs=$((width * 3)) count=$((height - box_button_band)) status=none \
    | md5sum | cut -d' ' -f1)"
}

# Captures the box into box.png and box.rgb; sets BOX_SIZE ("WxH", as captured).
capture_box() {
  local picture="$WINDOW_TEST_DIR/box.png"
  import -window "$BOX_WINDOW" "$picture" 2>/dev/null || fail "could not capture the box"
  BOX_SIZE=$(identify -format '%wx%h' "$picture")
  convert "$picture" -depth 8 "rgb:$WINDOW_TEST_DIR/box.rgb"
}

expect_box() {
  local title=$1 reference=$2 seconds=${3:-60} want got=""
  want=$(awk -v name="$reference" '$1 == "box" && $2 == name { print $3 " " $4 }' "$references/bands.txt")
  [ -n "$want" ] || fail "no reference box \"$reference\""
  BOX_WINDOW=$(window_titled_within "$title" "$seconds")
  BOX_SHOWN_MS=$(now_ms)
  for _ in $(seq 50); do
    place_box
    capture_box
    got=$(box_look "$WINDOW_TEST_DIR/box.rgb" "${BOX_SIZE%x*}" "${BOX_SIZE#*x}")
    [ "$got" = "$want" ] && return 0
    sleep 0.05
  done
  mkdir -p "$KORVEL_SCREENSHOTS"
  cp "$WINDOW_TEST_DIR/box.png" "$KORVEL_SCREENSHOTS/$WINDOW_TEST_NAME-box.png"
  echo "windows from the bottom up: $(xprop -root _NET_CLIENT_LIST_STACKING); the box: $BOX_WINDOW" >&2
  fail "the box \"$title\" ($got) differs from the reference box $reference ($want)" \
    "(see $KORVEL_SCREENSHOTS/$WINDOW_TEST_NAME-box.png and $references/box-$reference.png)"
}

# window_titled waits 10 s; a whole update may take longer.
window_titled_within() {
  local title=$1 seconds=$2 wid
  for _ in $(seq $((seconds * 20))); do
    wid=$(viewable_windows $(xdotool search --name "$(title_regex "$title")" 2>/dev/null) | head -n1)
    [ -n "$wid" ] && { echo "$wid"; return 0; }
    kill -0 "$RUNNER_PID" 2>/dev/null || fail "the updater ended without a box \"$title\""
    sleep 0.05
  done
  fail "no box \"$title\" within $seconds s"
}

# Waits for the updater (a child of the runner, so it is watched, not waited for), then for the
# runner, which exits with the updater's status once it has written the flash. EXIT_MS counts from
# the first Return, so a key the box missed and had to be pressed again shows in it.
dismiss_box_and_wait_exit() {
  local seconds=${1:-5} started deadline
  started=$(now_ms)
  window_dismiss "$BOX_WINDOW" Return
  deadline=$(($(now_ms) + seconds * 1000))
  while kill -0 "$UPDATER_PID" 2>/dev/null; do
    [ "$(now_ms)" -gt "$deadline" ] && fail "the updater still runs ${seconds} s after the box was dismissed"
    sleep 0.01
  done
  EXIT_MS=$(($(now_ms) - started))
  app_wait_exit "$RUNNER_PID" 10
  [ "$APP_STATUS" = 0 ] || fail "exit status $APP_STATUS"
}

close_and_wait_exit() {
  window_close "$UPDATER_WINDOW"
  app_wait_exit "$RUNNER_PID" 10
  [ "$APP_STATUS" = 0 ] || fail "exit status $APP_STATUS after closing the window"
}

# --- Flash ----------------------------------------------------------------------------------

erased() {
  head -c "$1" /dev/zero | tr '\0' '\377'
}

make_flash() {
  local file=$1 pages=$2 bytes=$3 old=${4:-}
  {
    head -c "$bytes" "$firmware"
    erased $((pages * 2048 - bytes))
    if [ -n "$old" ]; then
      tail -c +$((pages * 2048 + 1)) "$old"
    else
      erased $((flash_size - pages * 2048))
    fi
  } >"$file"
}

make_old_firmware() {
  yes "Korvel firmware 1.9.7 " | head -c "$flash_size" >"$1" || true
}

expect_same_file() {
  local actual=$1 expected=$2 what=$3 where
  [ -f "$actual" ] || fail "$what: no file $actual"
  if ! where=$(cmp "$actual" "$expected" 2>&1); then
    fail "$what differs from what was expected: $where"
  fi
}

# --- The diagnostic log of an update ----------------------------------------------------------

readonly default_layout="@Internal Flash  /0x08000000/064*0002Kg"
readonly image_blocks=36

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
  echo "Memory desc: 0x8000000 - 64sectors of 2048bytes. Type: 103"
}

# Sectors (2 KB pages) 1 to N.
log_erasing() {
  local page
  for page in $(seq 0 $(($1 - 1))); do
    printf 'INFO : erasing 0x%x - 0x%x\n' $((0x08000000 + page * 2048)) $((0x08000000 + page * 2048 + 2047))
  done
}

# Blocks 1 to N of the image.
log_programming() {
  local block length
  for block in $(seq 0 $(($1 - 1))); do
    length=$((block == image_blocks - 1 ? 188 : 2048))
    printf 'INFO : programming 0x%x - 0x%x\n' $((0x08000000 + block * 2048)) \
      $((0x08000000 + block * 2048 + length - 1))
  done
}

log_whole_update() {
  log_found
  log_initialising
  log_default_layout_parsed
  log_erasing 36
  log_programming "$image_blocks"
}
