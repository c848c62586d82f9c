#!/usr/bin/env bash
# Closing the window while the updater waits for the Korvel ends the program promptly and
# without a final box: within 1.5 s when the Korvel keeps answering (it reports itself busy for
# ever, or stays out of dfuIDLE however often it is asked), and when it answers nothing more,
# within 1.5 s of the end of the request in flight, which gives up 5 s after it was sent. The
# window is closed as soon as the third page erase (the second clear-status) is under way, so
# that the close comes before that request gives up, however busy the machine.
# Usage: quick-close.sh CASE, one of the cases below.
source "$(dirname "$0")/e2e.sh"

case=${1:?usage: quick-close.sh CASE}
case $case in
  busy)
    # The third page erase never finishes: every status request answers dfuDNBUSY.
    options=(--fault stuck-busy:erase@3)
    bound_ms=1500
    ;;
  silent)
    # The third page erase command is never answered: the 5 s transfer time-out ends it.
    options=(--fault hang:erase@3)
    bound_ms=$((5000 + 1500))
    ;;
  never-idle)
    # The boot loader accepts every clear-status and stays in dfuERROR, and asks for 5 s
    # between status requests: the updater would give up on it only after several of them.
    options=(--fault start:dfuERROR:errFIRMWARE --fault never-idle --fault poll-timeout:5000)
    bound_ms=1500
    ;;
  *)
    fail "unknown case $case"
    ;;
esac

updater_start "$case" "${options[@]}"
expect_shown detected update-enabled
click_update
if [ "$case" = never-idle ]; then
  # The second clear-status comes 5 s after the first, and the updater gives up some 20 s after
  # it (after its fifth): the window is closed as soon as it is seen, however long a loaded
  # machine took to get there.
  wait_for_log "$case" "DFU error - clearing status" 2 20
  expect_shown initialising please-wait
else
  wait_for_log "$case" "$(log_erasing 3 | tail -n1)"
  expect_shown erasing please-wait
fi

window_close "$UPDATER_WINDOW"
closed=$(now_ms)
until process_ended "$UPDATER_PID"; do
  [ -z "$(xdotool search --name '^Update Failed$' 2>/dev/null)" ] || fail "a final box opened while quitting"
  [ $(($(now_ms) - closed)) -le "$bound_ms" ] || fail "the updater still runs ${bound_ms} ms after the close"
  sleep 0.01
done
ended_ms=$(($(now_ms) - closed))
expect_clean_exit
echo "$case: the updater ended $ended_ms ms after its window was closed (bound $bound_ms ms)"
