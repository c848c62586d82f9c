#!/usr/bin/env bash
# A whole update, as a user makes it, with the emulated Korvel's realistic flash timing: the
# Korvel is found, the window says so and enables Update; a click runs the stages, which the
# status line names in order; the box "Update Complete" says what to do next, with the firmware
# version the build declared, and after Return the program ends by itself. The Korvel starts
# with other firmware in the whole of its flash; afterwards it holds the image, byte for byte,
# in the pages the image touches (the rest of the last one erased), and everything after them
# as it was (firmware keeps its settings there). The diagnostic log tells every step in order.
#
# Usage: update.sh [as-found]. With "as-found" the Korvel is one as its owner finds it: it
# presents exactly a real boot loader's descriptors (without the marker of an emulated Korvel)
# and answers the first status request with dfuERROR and errFIRMWARE, as STM32F072 boot loaders
# often do, which the updater clears. Only a build with the real firmware updates it (a test
# build refuses it: failure-cases refused-as-real), and its window carries no test mark.
source "$(dirname "$0")/e2e.sh"

as_found=no
case ${1:-} in
  "") ;;
  as-found) as_found=yes ;;
  *) fail "usage: update.sh [as-found]" ;;
esac

# Takes pictures of the window, raw, into DIR (1.rgb, 2.rgb ...) until it is stopped. They are
# told apart afterwards, and the check for the final box is left to the test: a phase as short
# as tidying up (one second) is caught by pictures taken as fast as they come.
watch_window() {
  local dir=$1 picture
  mkdir -p "$dir"
  for picture in $(seq 3000); do
    import -window "$UPDATER_WINDOW" -depth 8 "rgb:$dir/$picture.rgb" 2>/dev/null || return 0
  done
}

# What the pictures in DIR show, one "status button" line each, in order. The last ones may show
# part of the final box over the window (the watch stops a moment after the box is up): from
# the end, pictures that show no known status line are left out.
pictures_show() {
  local picture=1 shown
  while [ -f "$1/$picture.rgb" ]; do
    # The one taken when the watch was stopped may be incomplete.
    if [ "$(stat -c %s "$1/$picture.rgb")" = $((row_bytes * 200)) ]; then
      shown=$(reference_names "$1/$picture.rgb")
      echo "${shown% *}"
    fi
    picture=$((picture + 1))
  done | awk '{ line[NR] = $0 } $1 != "unknown" { last = NR } END { for (i = 1; i <= last; i++) print line[i] }'
}

# The distinct values of one column, in the order they first appeared.
phases() {
  awk -v column="$1" '$column != last { printf "%s ", $column; last = $column }' "$2"
}

korvel=()
if [ "$as_found" = yes ]; then
  korvel=(--looks-real --fault start:dfuERROR:errFIRMWARE)
fi
make_old_firmware "$WINDOW_TEST_DIR/old.flash"
updater_start update --timing realistic --flash-in "$WINDOW_TEST_DIR/old.flash" "${korvel[@]}"
expect_shown detected update-enabled
title=$(xprop -id "$UPDATER_WINDOW" WM_NAME | sed 's/^[^=]*= //')
[ "$title" = "\"${KORVEL_WINDOW_TITLE:?set KORVEL_WINDOW_TITLE to the main window title}\"" ] \
  || fail "the window is titled $title, not \"$KORVEL_WINDOW_TITLE\""
if [ "$as_found" = yes ] && [[ $title == *"(test build)"* ]]; then
  fail "a test build (titled $title) cannot update a Korvel as its owner finds it"
fi
wait_for_log update "found Korvel DFU interface"

started=$(now_ms)
click_update
# From when the click has shown, so that no picture catches the button pressed or hovered.
expect_button please-wait
watch_window "$WINDOW_TEST_DIR/pictures" &
watcher=$!
WINDOW_TEST_PIDS+=("$watcher")
box=$(box_titled "Update Complete" 120)
update_ms=$(($(now_ms) - started))
kill "$watcher"
wait "$watcher" || true
# The reference box shows the success text with the declared firmware version (references.sh).
expect_box_look "$box" complete

separate_box_from_window "$box"
shown=$(window_shows)
[ "$shown" = "finished please-wait zero" ] || fail "behind the box the window shows \"$shown\""
exit_ms=$(dismiss_box "$box")
expect_clean_exit

# Every stage long enough to be seen (initialising takes three short cycles, and may be over
# before the first picture), in order, and nothing else.
pictures_show "$WINDOW_TEST_DIR/pictures" >"$WINDOW_TEST_DIR/shown"
statuses=$(phases 1 "$WINDOW_TEST_DIR/shown")
buttons=$(phases 2 "$WINDOW_TEST_DIR/shown")
echo "status line: $statuses"
echo "button: $buttons"
[[ "$statuses" =~ ^(initialising )?erasing\ programming\ tidying-up\ (finished )?$ ]] \
  || fail "the status line went through: $statuses"
[ "$buttons" = "please-wait " ] || fail "the button went through: $buttons"

make_flash "$WINDOW_TEST_DIR/expected.flash" "$image_pages" "$image_size" "$WINDOW_TEST_DIR/old.flash"
expect_same_file "$(flash_of update)" "$WINDOW_TEST_DIR/expected.flash" "the Korvel's flash"
if [ "$as_found" = yes ]; then
  # The first look at its state finds the error, which is cleared; the second finds it idle.
  log_whole_update | awk '{ print } /setting DFU interface to IDLE/ && !cleared {
      print "INFO : DFU error - clearing status ..."; print; cleared = 1 }' >"$WINDOW_TEST_DIR/expected.log"
else
  log_whole_update >"$WINDOW_TEST_DIR/expected.log"
fi
expect_log update "$WINDOW_TEST_DIR/expected.log"

echo "update${1:+ $1}: firmware $firmware_version ($image_size bytes) in the window titled $title;" \
  "from the click to the box $update_ms ms; the flash holds the image byte for byte;" \
  "the program ended $exit_ms ms after Return"
