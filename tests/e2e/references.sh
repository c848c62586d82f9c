#!/usr/bin/env bash
# Pictures of everything the updater's window and final boxes show, taken from the real
# application driven by a fake updater (korvel-window-harness), for the end-to-end tests to
# compare the real updater's window with. Writes $KORVEL_E2E_REFERENCES: layout.txt (where the
# panel put its children, as the harness reports it), bands.txt (the hash of each status line,
# button and progress bar band, and of each final box) and a PNG of each. The box of a
# successful update shows the success text made here from the declared firmware version, so
# that the real updater's box is compared with what it must say, not with what it happens to.
source "$(dirname "$0")/e2e.sh"
harness=${KORVEL_HARNESS:?set KORVEL_HARNESS to korvel-window-harness}

out="$references.new"
rm -rf "$out"
mkdir -p "$out"
layout_file=$out/layout.txt

# The hash of a band of ROWS ("FIRST COUNT") that nothing has been painted in yet.
black_band() {
  head -c $((${1#* } * row_bytes)) /dev/zero | md5sum | cut -d' ' -f1
}

# One capture for settle (below), which holds the state: the previous capture's status and
# button (last), what must have changed (changes) from which bands (before_status,
# before_button), and the result (settled_bands).
bands_settled() {
  local raw="$WINDOW_TEST_DIR/window.rgb" status button bar previous
  capture_raw "$raw"
  read -r status button bar <<<"$(band_hashes "$raw")"
  previous=$last
  last="$status $button"
  [ "$last" = "$previous" ] && [ "$status" != "$black_status" ] && [ "$button" != "$black_button" ] \
    || return 1
  case $changes in
    status) [ "$status" != "$before_status" ] || return 1 ;;
    button) [ "$button" != "$before_button" ] || return 1 ;;
    both) [ "$status" != "$before_status" ] && [ "$button" != "$before_button" ] || return 1 ;;
  esac
  settled_bands="$status $button $bar"
}

# Captures the window until its status line and button have settled: two captures in a row
# agree, neither band is black (not painted yet), and the band that CHANGES (status, button or
# both) differs from the previous phase's (BEFORE: its "status button bar" hashes). Prints the
# "status button bar" hashes. The bar is left out of the comparisons: while indeterminate it is
# animated.
settle() {
  local changes=$1 before_status before_button last="" settled_bands="" black_status black_button
  read -r before_status before_button _ <<<"${2:-- -}"
  black_status=$(black_band "$status_rows")
  black_button=$(black_band "$button_rows")
  poll 10 bands_settled || fail "the window did not settle on a new $changes"
  echo "$settled_bands"
}

record() {
  echo "$1 $2 $3" >>"$out/bands.txt"
}

picture() {
  convert -size 400x200 -depth 8 "rgb:$WINDOW_TEST_DIR/window.rgb" "$out/window-$1.png"
}

# One look at the box for record_box, which holds the previous look (last) and the result.
box_settled() {
  local look previous=$last
  place_box "$1"
  look=$(box_look_now "$1") || return 1
  last=$look
  [ "$look" = "$previous" ] && [ "$(identify -format %k "$WINDOW_TEST_DIR/box.png")" -gt 2 ] || return 1
  settled_look=$look
}

# Waits until the box TITLE stays the same for two captures and is not blank, records it as NAME
# and prints its id.
record_box() {
  local name=$1 title=$2 box last="" settled_look=""
  box=$(window_titled "$title")
  poll 10 box_settled "$box" || fail "the box \"$title\" did not settle"
  record box "$name" "$settled_look"
  cp "$WINDOW_TEST_DIR/box.png" "$out/box-$name.png"
  echo "$box"
}

# Not in a subshell: sets what the helpers of e2e.sh need.
start_harness() {
  xdotool mousemove 1023 767
  app_start "$1" "$harness" "${@:2}"
  RUNNER_PID=$APP_PID
  UPDATER_PID=$APP_PID
  UPDATER_WINDOW=$(app_window "$APP_PID" "Korvel Firmware Updater")
}

go_on() {
  touch "$WINDOW_TEST_DIR/go"
}

# Every phase of a successful update.
start_harness tour tour "$WINDOW_TEST_DIR" "$success_text"
wait_for_output tour "harness: showing looking" 10
output_of tour | sed -n 's/^harness: layout //p' >"$layout_file"
[ "$(wc -l <"$layout_file")" = 3 ] || fail "the harness did not say where the panel's children are"
read_layout

bands=$(settle both)
read -r status button _ <<<"$bands"
record status looking "$status"
record button update-disabled "$button"
picture looking
go_on

wait_for_output tour "harness: showing detected" 10
bands=$(settle both "$bands")
read -r status button _ <<<"$bands"
record status detected "$status"
record button update-enabled "$button"
picture detected
click_update
go_on

wait_for_output tour "harness: showing initialising" 10
bands=$(settle both "$bands")
read -r status button _ <<<"$bands"
record status initialising "$status"
record button please-wait "$button"
picture initialising
go_on

for phase in erasing programming tidying-up; do
  wait_for_output tour "harness: showing $phase" 10
  bands=$(settle status "$bands")
  record status "$phase" "${bands%% *}"
  picture "$phase"
  go_on
done

box=$(record_box complete "Update Complete")
separate_box_from_window "$box"
bands=$(settle status "$bands")
read -r status _ bar <<<"$bands"
record status finished "$status"
record bar zero "$bar"
picture finished
dismiss_box "$box" >/dev/null
expect_clean_exit

# The failure boxes that the case tables and the other tests expect, each with the updater's
# message as its text: one per code, a Korvel gone when the update opens it, and a test build's
# refusal of a Korvel that is not emulated. (The box of a complete update is recorded above.)
box_texts=()
for box in $({
  for table in "${case_tables[@]}"; do table_rows "$table"; done | cut -d'|' -f3
  printf '%s\n' "${script_boxes[@]}"
} | sort -u); do
  case $box in
    complete) ;;
    refused) box_texts+=("refused $refusal_text") ;;
    disconnected) box_texts+=("disconnected $disconnected_text") ;;
    *) box_texts+=("$box Guru meditation $box.") ;;
  esac
done
for box_text in "${box_texts[@]}"; do
  name=${box_text%% *}
  start_harness "fails-$name" fails-with "${box_text#* }"
  wait_for_output "fails-$name" "harness: device shown" 10
  click_update
  box=$(record_box "$name" "Update Failed")
  dismiss_box "$box" >/dev/null
  expect_clean_exit
done

rm -rf "$references"
mv "$out" "$references"
echo "references: $(wc -l <"$references/bands.txt") pictures in $references"
