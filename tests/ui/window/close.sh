#!/usr/bin/env bash
# Closing the window ends the program; the worker has stopped before the updater is deleted,
# also when the window is closed in the middle of a step that takes longer than the 150 ms the
# panel first allows the worker.
source "$(dirname "$0")/../../support/window.sh"
app=${KORVEL_APP:?set KORVEL_APP to the updater binary}
harness=${KORVEL_HARNESS:?set KORVEL_HARNESS to korvel-window-harness}
orderly="harness: updater deleted: yes, worker running then: no, calls in flight then: 0"

# The real program, waiting for a Korvel.
app_start app "$app"
wid=$(app_window "$APP_PID" "Korvel Firmware Updater")
sleep 0.3
started=$(now_ms)
window_close "$wid"
app_wait_exit "$APP_PID" 10 "the program closed while waiting"
echo "closing while waiting took $(($(now_ms) - started)) ms"

# The same, with the deletion order reported.
app_start waiting "$harness" waiting
wid=$(app_window "$APP_PID" "Korvel Firmware Updater")
sleep 0.3
window_close "$wid"
app_wait_exit "$APP_PID" 10 "the harness closed while waiting"
output_of waiting | grep -qxF "$orderly" || fail "closing while waiting: $(output_of waiting)"

# Closed during a two-second step.
app_start slow "$harness" slow-step
wid=$(app_window "$APP_PID" "Korvel Firmware Updater")
wait_for_output slow "harness: device shown" 10
window_click "$wid" 200 177
wait_for_output slow "harness: slow step started" 10
window_close "$wid"
app_wait_exit "$APP_PID" 15 "the harness closed during a long step"
output_of slow | grep -qxF "harness: slow step ended" || fail "the step did not run to its end: $(output_of slow)"
output_of slow | grep -qxF "$orderly" || fail "closing during a long step: $(output_of slow)"
! errors_of slow | grep -q "killing thread" || fail "the worker was killed"
echo "close: ok"
