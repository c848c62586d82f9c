#!/usr/bin/env bash
# Two Korvels on the bus. Usage: two-korvels.sh from-the-start | second-plugged-in
#
#   from-the-start     both are there when the program starts: it holds neither, keeps looking
#                      (saying so in the log on every cycle) and never enables Update
#   second-plugged-in  the second arrives while the first is held: the first stays held and
#                      Update stays enabled; the update then writes the first Korvel only and
#                      ends with the success text
#
# Both start with other firmware, so that the flash shows which one was written.
source "$(dirname "$0")/e2e.sh"

case=${1:?usage: two-korvels.sh from-the-start|second-plugged-in}
multiple="ERROR: Multiple Korvels detected. Only one is supported"
make_old_firmware "$WINDOW_TEST_DIR/old.flash"

# How many lines of the log contain TEXT.
log_count() {
  log_of "$1" | grep -cF -- "$2" || true
}

case $case in
  from-the-start)
    updater_start two --devices 2 --flash-in "$WINDOW_TEST_DIR/old.flash"
    wait_for_log two "$multiple" 10
    still_shown looking update-disabled
    click_update
    wait_for_log two "$multiple" $(($(log_count two "$multiple") + 5))
    still_shown looking update-disabled
    close_updater

    [ "$(log_of two | sort -u)" = "$multiple" ] || fail "the log holds more than the multiple-devices line: $(log_of two | sort -u)"
    expect_same_file "$(flash_of two)" "$WINDOW_TEST_DIR/old.flash" "the first Korvel's flash"
    expect_same_file "$(flash_of two).2" "$WINDOW_TEST_DIR/old.flash" "the second Korvel's flash"
    [ ! -s "$(transfers_of two)" ] || fail "requests were sent: $(head -n3 "$(transfers_of two)")"
    echo "two Korvels from the start: $(log_count two "$multiple") multiple-devices lines, nothing held"
    ;;

  second-plugged-in)
    updater_start two --devices 2 --fault dev2.absent --flash-in "$WINDOW_TEST_DIR/old.flash"
    expect_shown detected update-enabled
    wait_for_log two "found Korvel DFU interface"
    bus two "plug 2"
    wait_for_log two "$multiple" 5
    still_shown detected update-enabled
    click_update
    box=$(expect_box "Update Complete" complete)
    dismiss_box "$box" >/dev/null
    expect_clean_exit

    # The multiple-devices lines stand between finding the first Korvel and the update.
    log_whole_update >"$WINDOW_TEST_DIR/expected.log"
    log_of two | grep -vxF "$multiple" >"$WINDOW_TEST_DIR/two-without-multiple.log" || true
    diff -u "$WINDOW_TEST_DIR/expected.log" "$WINDOW_TEST_DIR/two-without-multiple.log" >&2 \
      || fail "the log differs from a whole update of one Korvel (diff above)"
    log_of two | awk -v multiple="$multiple" '
      /claiming/ { claiming = 1 }
      $0 == multiple && (claiming || !found) { exit 1 }
      /found Korvel DFU interface/ { found = 1 }' \
      || fail "a multiple-devices line outside the time between finding the Korvel and the click"

    make_flash "$WINDOW_TEST_DIR/expected.flash" "$image_pages" "$image_size" "$WINDOW_TEST_DIR/old.flash"
    expect_same_file "$(flash_of two)" "$WINDOW_TEST_DIR/expected.flash" "the held Korvel's flash"
    expect_same_file "$(flash_of two).2" "$WINDOW_TEST_DIR/old.flash" "the second Korvel's flash"
    ! grep -q ' dev2 ' "$(transfers_of two)" || fail "requests went to the second Korvel: $(grep ' dev2 ' "$(transfers_of two)" | head -n3)"
    echo "second Korvel plugged in: $(log_count two "$multiple") multiple-devices lines; the first one updated"
    ;;
  *)
    fail "unknown case $case"
    ;;
esac
