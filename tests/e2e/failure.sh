#!/usr/bin/env bash
# An update that fails ends in the box "Update Failed" with the failure's text; behind it the
# status line still names the stage that failed, and after OK the program ends by itself.
# Usage: failure.sh CASE, one of the cases below. Each Korvel starts with other firmware in its
# flash, so that the flash afterwards shows how far erasing and writing got.
source "$(dirname "$0")/e2e.sh"

case=${1:?usage: failure.sh CASE}
make_old_firmware "$WINDOW_TEST_DIR/old.flash"
expected_log="$WINDOW_TEST_DIR/expected.log"
expected_flash="$WINDOW_TEST_DIR/expected.flash"

# Downloads, counted from the Korvel's plugging: one per page erase (36), then two per block (a
# set-address command and the block's data).
case $case in
  stall-while-programming)
    # The fifth block's data download stalls.
    options=(--fault stall:dnload@46)
    box=0x420 stage=programming
    { log_found; log_initialising; log_default_layout_parsed; log_erasing 36; log_programming 5
      echo "ERROR: download cmd failed: Pipe error"; } >"$expected_log"
    make_flash "$expected_flash" 36 $((4 * 2048)) "$WINDOW_TEST_DIR/old.flash"
    ;;
  unplugged-while-erasing)
    # The Korvel leaves the bus while the tenth page erase is sent.
    options=(--fault unplug:dnload@10)
    box=0x300 stage=erasing
    { log_found; log_initialising; log_default_layout_parsed; log_erasing 10
      echo "ERROR: command failed to download: No such device (it may have been disconnected)"
      echo "ERROR: erase page cmd failed: No such device (it may have been disconnected)"; } >"$expected_log"
    make_flash "$expected_flash" 9 0 "$WINDOW_TEST_DIR/old.flash"
    ;;
  stops-answering)
    # After the eleventh block's data the Korvel answers nothing more: its status request is
    # the 176th request (one status and two string requests while initialising, three per page
    # erase, six per block, and this block's set-address command, two status requests and data).
    options=(--fault hang:any@176+)
    box=0x400 stage=programming
    { log_found; log_initialising; log_default_layout_parsed; log_erasing 36; log_programming 11
      echo "ERROR: can't get interface status: -7"
      echo "ERROR: get status cmd failed: Operation timed out"; } >"$expected_log"
    make_flash "$expected_flash" 36 $((10 * 2048)) "$WINDOW_TEST_DIR/old.flash"
    ;;
  garbage-layout)
    # The memory layout string is not a layout at all.
    options=(--layout "no layout here")
    box=0x232 stage=initialising
    { log_found; log_initialising
      echo "ERROR: invalid ST Micro string descriptor"
      echo "ERROR: failed to parse interface string descriptor"; } >"$expected_log"
    cp "$WINDOW_TEST_DIR/old.flash" "$expected_flash"
    ;;
  refused-as-real)
    # A test build (this one) meets a Korvel that presents exactly what a real one does: it
    # refuses before opening it, so the Korvel sees no request at all.
    options=(--looks-real)
    box=refused stage=initialising
    { log_found
      echo "INFO : claiming & configuring DFU interface ..."
      echo "ERROR: not opening the Korvel: this test build carries the stand-in firmware and updates emulated Korvels only"; } >"$expected_log"
    cp "$WINDOW_TEST_DIR/old.flash" "$expected_flash"
    ;;
  *)
    fail "unknown case $case"
    ;;
esac

updater_start "$case" --flash-in "$WINDOW_TEST_DIR/old.flash" "${options[@]}"
expect_shown detected update-enabled
wait_for_log "$case" "found Korvel DFU interface"
click_update
if [ "$case" = stops-answering ]; then
  # While the updater waits for an answer, the window still shows the stage and stays drawn.
  wait_for_log "$case" "$(log_programming 11 | tail -n1)"
  sleep 1
  still_shown programming please-wait
fi
expect_box "Update Failed" "$box"
separate_box_from_window
read_window
[ "$SHOWN_STATUS $SHOWN_BUTTON" = "$stage please-wait" ] \
  || fail "behind the box the window shows \"$SHOWN_STATUS $SHOWN_BUTTON\", not \"$stage please-wait\""
dismiss_box_and_wait_exit

expect_log "$case" "$expected_log"
expect_same_file "$(flash_of "$case")" "$expected_flash" "the Korvel's flash"
if [ "$case" = refused-as-real ] && [ -s "$(transfers_of "$case")" ]; then
  fail "the refused Korvel was sent requests: $(head -n 3 "$(transfers_of "$case")")"
fi
echo "$case: \"Update Failed\" with $box behind \"$stage\"; the program ended $EXIT_MS ms after Return"
