#!/usr/bin/env bash
# After the final box is dismissed the program ends by itself, about one poll interval later,
# every time. Usage: quit-after-final-box.sh [RUNS]   (default 20 successful updates)
source "$(dirname "$0")/../../support/window.sh"
harness=${KORVEL_HARNESS:?set KORVEL_HARNESS to korvel-window-harness}
runs=${1:-20}

# Clicks Update in the harness started as NAME (process PID) and prints the id of the box TITLE.
click_update_until_box() {
  local name=$1 pid=$2 title=$3 wid
  wid=$(app_window "$pid" "Korvel Firmware Updater")
  wait_for_output "$name" "harness: device shown" 10 # a click before would be lost
  window_click "$wid" 200 177
  # With the pointer away, no X event follows the dismissal: a quit request that only the
  # next X event would deliver shows up as a hang.
  xdotool mousemove 0 0
  window_titled "$title"
}

# Dismisses BOX with Return and prints how many ms later PID ended; fails after 5 s.
ms_to_end_after_return() {
  local box=$1 pid=$2 started
  window_dismiss "$box" Return
  started=$(now_ms)
  poll --every 0.02 5 process_ended "$pid" || fail "the program still runs 5 s after Return"
  echo $(($(now_ms) - started))
}

slowest=0
for run in $(seq "$runs"); do
  app_start "success-$run" "$harness" success
  box=$(click_update_until_box "success-$run" "$APP_PID" "Update Complete")
  quit=$(ms_to_end_after_return "$box" "$APP_PID")
  app_wait_exit "$APP_PID" 5 "run $run"
  if [ "$quit" -gt "$slowest" ]; then slowest=$quit; fi
done
echo "$runs updates: each program ended after its box, the slowest $slowest ms after Return"

app_start failure "$harness" failure
box=$(click_update_until_box failure "$APP_PID" "Update Failed")
quit=$(ms_to_end_after_return "$box" "$APP_PID")
app_wait_exit "$APP_PID" 5 "the program after a failure"
echo "after a failure: ended $quit ms after Return"
echo "quit after final box: ok"
