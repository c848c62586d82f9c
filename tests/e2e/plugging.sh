#!/usr/bin/env bash
# Before the click, the window follows the Korvel as it is plugged in and pulled out: the status
# line and the Update button change with each move, a click on the disabled button does nothing,
# and an update after the Korvel has come back a second time writes it as usual.
source "$(dirname "$0")/e2e.sh"

updater_start plugging --fault absent
expect_shown looking update-disabled
sleep 0.3 # several cycles of looking in vain, which log nothing
still_shown looking update-disabled
[ -z "$(log_of plugging)" ] || fail "logged while no Korvel was there: $(log_of plugging)"

for round in 1 2 3; do
  bus plugging plug
  wait_for_log plugging "INFO : found Korvel in DFU mode" "$round"
  expect_shown detected update-enabled
  [ "$round" = 3 ] && break

  bus plugging unplug
  wait_for_log plugging "INFO : lost connection to Korvel" "$round"
  expect_shown looking update-disabled
  if [ "$round" = 1 ]; then
    click_update
    sleep 0.3
    still_shown looking update-disabled
  fi
done

click_update
box=$(expect_box "Update Complete" complete)
dismiss_box "$box" >/dev/null
expect_clean_exit

{
  log_found
  echo "INFO : lost connection to Korvel"
  log_found
  echo "INFO : lost connection to Korvel"
  log_whole_update
} >"$WINDOW_TEST_DIR/expected.log"
expect_log plugging "$WINDOW_TEST_DIR/expected.log"
make_flash "$WINDOW_TEST_DIR/expected.flash" "$image_pages" "$image_size"
expect_same_file "$(flash_of plugging)" "$WINDOW_TEST_DIR/expected.flash" "the Korvel's flash"
echo "plugging: ok"
