#!/usr/bin/env bash
# After the final box is dismissed the program ends by itself, about one poll interval later,
# every time. Usage: quit-after-final-box.sh [RUNS]   (default 20 successful updates)
source "$(dirname "$0")/../../support/window.sh"
harness=${KORVEL_HARNESS:?set KORVEL_HARNESS to korvel-window-harness}
runs=${1:-20}

# Starts the harness, clicks Update and waits for the box TITLE; dismisses it with Return and
# checks that the program ends on its own, with status 0, within a few seconds.
update_until_box() {
  local scenario=$1 title=$2 run=$3 wid box started
  app_start "$scenario-$run" "$harness" "$scenario"
  wid=$(app_window "$APP_PID" "$MAIN_WINDOW_TITLE")
  wait_for_output "$scenario-$run" "harness: device shown" 10 # a click before would be lost
  window_click "$wid" 200 177
  # With the pointer away, no X event follows the dismissal: a quit request that only the
  # next X event would deliver shows up as a hang.
  xdotool mousemove 0 0
  box=$(window_titled "$title")
  window_dismiss "$box" Return
  started=$(now_ms)
  app_wait_exit "$APP_PID" 5
  [ "$APP_STATUS" = 0 ] || fail "run $run: exit status $APP_STATUS"
  QUIT_MS=$(($(now_ms) - started))
}

slowest=0
for run in $(seq "$runs"); do
  update_until_box success "Update Complete" "$run"
  [ "$QUIT_MS" -gt "$slowest" ] && slowest=$QUIT_MS
done
echo "$runs updates: each program ended after its box, the slowest $slowest ms after Return"

update_until_box failure "Update Failed" 1
echo "after a failure: ended $QUIT_MS ms after Return"
echo "quit after final box: ok"
