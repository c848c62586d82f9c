#!/usr/bin/env bash
# A whole update, as a user makes it, with the emulated Korvel's realistic flash timing: the
# Korvel is found, the window says so and enables Update; a click runs the stages, which the
# status line names in order; the box "Update Complete" says what to do next, and after Return
# the program ends by itself. The Korvel's flash then holds the image, the rest erased, and the
# diagnostic log tells every step in order.
source "$(dirname "$0")/e2e.sh"

# Records what the window shows, one "status button" line per picture, until a final box is up
# (a picture taken after that could show part of the box).
watch_window() {
  local raw="$WINDOW_TEST_DIR/watch.rgb" status button
  for _ in $(seq 3000); do
    capture_raw "$raw"
    [ -n "$(viewable_windows $(xdotool search --name '^Update (Complete|Failed)$' 2>/dev/null))" ] && return 0
    # shellcheck disable=SC2086 # "first count"
    status=$(reference_name status "$(rows_hash "$raw" $status_rows)")
    # shellcheck disable=SC2086
    button=$(reference_name button "$(rows_hash "$raw" $button_rows)")
    echo "$status $button" >>"$1"
  done
}

# The distinct values of one column, in the order they first appeared.
phases() {
  awk -v column="$1" '$column != last { printf "%s ", $column; last = $column }' "$2"
}

updater_start update --timing realistic
expect_shown detected update-enabled
wait_for_log update "found Korvel DFU interface"

started=$(now_ms)
click_update
# From when the click has shown, so that no picture catches the button pressed or hovered.
expect_button please-wait
watch_window "$WINDOW_TEST_DIR/shown" &
watcher=$!
WINDOW_TEST_PIDS+=("$watcher")
expect_box "Update Complete" complete 120
wait "$watcher" || fail "could not follow the window during the update"
update_ms=$((BOX_SHOWN_MS - started))

separate_box_from_window
read_window
[ "$SHOWN_STATUS $SHOWN_BUTTON $SHOWN_BAR" = "finished please-wait zero" ] \
  || fail "behind the box the window shows \"$SHOWN_STATUS $SHOWN_BUTTON $SHOWN_BAR\""
dismiss_box_and_wait_exit

# Every stage long enough to be seen (initialising takes three short cycles, and may be over
# before the first picture), in order, and nothing else.
statuses=$(phases 1 "$WINDOW_TEST_DIR/shown")
buttons=$(phases 2 "$WINDOW_TEST_DIR/shown")
echo "status line: $statuses"
echo "button: $buttons"
[[ "$statuses" =~ ^(initialising )?erasing\ programming\ tidying-up\ (finished )?$ ]] \
  || fail "the status line went through: $statuses"
[ "$buttons" = "please-wait " ] || fail "the button went through: $buttons"

make_flash "$WINDOW_TEST_DIR/expected.flash" 36 "$(stat -c %s "$firmware")"
expect_same_file "$(flash_of update)" "$WINDOW_TEST_DIR/expected.flash" "the Korvel's flash"
log_whole_update >"$WINDOW_TEST_DIR/expected.log"
expect_log update "$WINDOW_TEST_DIR/expected.log"

echo "update: from the click to the box $update_ms ms; the program ended $EXIT_MS ms after Return"
