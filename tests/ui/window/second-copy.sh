#!/usr/bin/env bash
# Any number of copies may run at once: a second one opens its own window and nothing is passed
# to the first; closing either leaves the other running.
source "$(dirname "$0")/../../support/window.sh"
app=${KORVEL_APP:?set KORVEL_APP to the updater binary}

app_start first "$app"
first=$APP_PID
first_window=$(app_window "$first" "Korvel Firmware Updater")

app_start second "$app"
second=$APP_PID
second_window=$(app_window "$second" "Korvel Firmware Updater")
[ "$first_window" != "$second_window" ] || fail "both copies share one window"

sleep 0.5
kill -0 "$first" 2>/dev/null || fail "the first copy ended when the second started"
kill -0 "$second" 2>/dev/null || fail "the second copy ended by itself"

window_close "$second_window"
app_wait_exit "$second" 10 "the second copy"
sleep 0.3
kill -0 "$first" 2>/dev/null || fail "closing the second copy ended the first"

window_close "$first_window"
app_wait_exit "$first" 10 "the first copy"
echo "second copy: ok"
