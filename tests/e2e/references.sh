#!/usr/bin/env bash
# Pictures of everything the updater's window and final boxes show, taken from the real
# application driven by a fake updater (korvel-window-harness), for the end-to-end tests to
# compare the real updater's window with. Writes $KORVEL_E2E_REFERENCES: bands.txt (the hash
# of each status line, button and progress bar band, and of each final box) and a PNG of each.
source "$(dirname "$0")/e2e.sh"
harness=${KORVEL_HARNESS:?set KORVEL_HARNESS to korvel-window-harness}

out="$references.new"
rm -rf "$out"
mkdir -p "$out"
black=$(head -c $((24 * row_bytes)) /dev/zero | md5sum | cut -d' ' -f1)

# Captures the window until its status line and button have settled: two captures in a row
# agree, neither band is black (not painted yet), and the band that CHANGES (status, button or
# both) differs from the previous phase. Sets STATUS_HASH, BUTTON_HASH and BAR_HASH.
settle() {
  local changes=$1 raw="$WINDOW_TEST_DIR/window.rgb" last="" now status button
  for _ in $(seq 100); do
    capture_raw "$raw"
    # shellcheck disable=SC2086 # "first count"
    status=$(rows_hash "$raw" $status_rows)
    # shellcheck disable=SC2086
    button=$(rows_hash "$raw" $button_rows)
    now="$status $button"
    if [ "$now" = "$last" ] && [ "$status" != "$black" ] && [ "$button" != "$black" ] \
      && { [ "$changes" != status ] || [ "$status" != "${STATUS_HASH:-}" ]; } \
      && { [ "$changes" != button ] || [ "$button" != "${BUTTON_HASH:-}" ]; } \
      && { [ "$changes" != both ] || { [ "$status" != "${STATUS_HASH:-}" ] && [ "$button" != "${BUTTON_HASH:-}" ]; }; }; then
      STATUS_HASH=$status
      BUTTON_HASH=$button
      # shellcheck disable=SC2086
      BAR_HASH=$(rows_hash "$raw" $bar_rows)
      return 0
    fi
    last=$now
    sleep 0.05
  done
  fail "the window did not settle on a new $changes"
}

record() {
  echo "$1 $2 $3" >>"$out/bands.txt"
}

picture() {
  convert -size 400x200 -depth 8 "rgb:$WINDOW_TEST_DIR/window.rgb" "$out/window-$1.png"
}

# Waits until the box stays the same for two captures and is not blank, and records it.
record_box() {
  local name=$1 title=$2 last="" look
  BOX_WINDOW=$(window_titled "$title")
  for _ in $(seq 100); do
    place_box
    capture_box
    look=$(box_look "$WINDOW_TEST_DIR/box.rgb" "${BOX_SIZE%x*}" "${BOX_SIZE#*x}")
    if [ "$look" = "$last" ] && [ "$(identify -format %k "$WINDOW_TEST_DIR/box.png")" -gt 2 ]; then
      record box "$name" "$look"
      cp "$WINDOW_TEST_DIR/box.png" "$out/box-$name.png"
      return 0
    fi
    last=$look
    sleep 0.05
  done
  fail "the box \"$title\" did not settle"
}

start_harness() {
  xdotool mousemove 1023 767
  app_start "$1" "$harness" "${@:2}"
  RUNNER_PID=$APP_PID
  UPDATER_PID=$APP_PID
  UPDATER_WINDOW=$(app_window "$APP_PID" "$MAIN_WINDOW_TITLE")
}

go_on() {
  touch "$WINDOW_TEST_DIR/go"
}

# Every phase of a successful update.
start_harness tour tour "$WINDOW_TEST_DIR"
wait_for_output tour "harness: showing looking" 10
settle both
record status looking "$STATUS_HASH"
record button update-disabled "$BUTTON_HASH"
picture looking
go_on

wait_for_output tour "harness: showing detected" 10
settle both
record status detected "$STATUS_HASH"
record button update-enabled "$BUTTON_HASH"
picture detected
click_update
go_on

wait_for_output tour "harness: showing initialising" 10
settle both
record status initialising "$STATUS_HASH"
record button please-wait "$BUTTON_HASH"
picture initialising
go_on

for phase in erasing programming tidying-up; do
  wait_for_output tour "harness: showing $phase" 10
  settle status
  record status "$phase" "$STATUS_HASH"
  picture "$phase"
  go_on
done

record_box complete "Update Complete"
separate_box_from_window
settle status
record status finished "$STATUS_HASH"
record bar zero "$BAR_HASH"
picture finished
dismiss_box_and_wait_exit

# The failure boxes that the tests expect, each with the updater's message as its text.
failures=(
  "0x232 Guru meditation 0x232."
  "0x300 Guru meditation 0x300."
  "0x400 Guru meditation 0x400."
  "0x420 Guru meditation 0x420."
  "refused This test build of the updater updates only emulated Korvels, so it has left your Korvel untouched.
To update your Korvel, use an updater built with the real Korvel firmware."
)
for failure in "${failures[@]}"; do
  name=${failure%% *}
  start_harness "fails-$name" fails-with "${failure#* }"
  wait_for_output "fails-$name" "harness: device shown" 10
  click_update
  record_box "$name" "Update Failed"
  dismiss_box_and_wait_exit
done

rm -rf "$references"
mv "$out" "$references"
echo "references: $(wc -l <"$references/bands.txt") pictures in $references"
