#!/usr/bin/env bash
# The keyboard starts the update: once the Update button is enabled it has the keyboard focus,
# so Return or Space start the update; before that the keys do nothing.
source "$(dirname "$0")/../../support/window.sh"
harness=${KORVEL_HARNESS:?set KORVEL_HARNESS to korvel-window-harness}

press_in() {
  window_activate "$1"
  xdotool key --clearmodifiers "$2" || fail "could not press $2"
}

go_on() {
  touch "$WINDOW_TEST_DIR/go"
}

finish_successfully() {
  local name=$1 box
  box=$(window_titled "Update Complete")
  window_dismiss "$box" Return
  app_wait_exit "$APP_PID" 10 "$name"
}

# The Korvel arrives while the window is active: the phases of the tour are held until the test
# lets them go on.
app_start plugged-later "$harness" tour "$WINDOW_TEST_DIR"
wid=$(app_window "$APP_PID" "Korvel Firmware Updater")
wait_for_output plugged-later "harness: showing looking" 10
press_in "$wid" Return
press_in "$wid" space
go_on
wait_for_output plugged-later "harness: showing detected" 10
go_on
sleep 1
! output_of plugged-later | grep -q "showing initialising" || fail "a key started the update while Update was disabled"
press_in "$wid" Return
wait_for_output plugged-later "harness: showing initialising" 10
for phase in erasing programming tidying-up; do
  go_on
  wait_for_output plugged-later "harness: showing $phase" 10
done
go_on
finish_successfully plugged-later

# The Korvel is there from the start, the button enabled before the window is first active.
app_start at-start "$harness" success
wid=$(app_window "$APP_PID" "Korvel Firmware Updater")
wait_for_output at-start "harness: device shown" 10
press_in "$wid" space
finish_successfully at-start
echo "keyboard: ok"
