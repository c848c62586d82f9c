#!/usr/bin/env bash
# Plugging and unplugging can go on and on: with two Korvels on the bus, the second one is
# plugged in and pulled out again CYCLES times while the program runs, each move a random
# MIN_MS to MAX_MS (default 20 to 60) after the last. The program must keep the first Korvel
# and its window as they were, use no more descriptors at the end than at the start, and still
# update the first Korvel. Usage: plugging-soak.sh [CYCLES [MIN_MS MAX_MS]]
source "$(dirname "$0")/e2e.sh"
cycles=${1:-500}
min_ms=${2:-20}
max_ms=${3:-60}
multiple="ERROR: Multiple Korvels detected. Only one is supported"

descriptors() {
  find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l
}

pause() {
  local ms=$((min_ms + RANDOM % (max_ms - min_ms + 1)))
  sleep "$((ms / 1000)).$(printf %03d $((ms % 1000)))"
}

make_old_firmware "$WINDOW_TEST_DIR/old.flash"
updater_start soak --devices 2 --fault dev2.absent --flash-in "$WINDOW_TEST_DIR/old.flash"
expect_shown detected update-enabled
wait_for_log soak "found Korvel DFU interface"
updater_fds=$(descriptors "$UPDATER_PID")

started=$(now_ms)
for cycle in $(seq "$cycles"); do
  bus soak "plug 2"
  pause
  bus soak "unplug 2"
  pause
  kill -0 "$RUNNER_PID" 2>/dev/null || fail "the emulator ended after $cycle cycles"
  kill -0 "$UPDATER_PID" 2>/dev/null || fail "the program ended after $cycle cycles"
  if [ $((cycle % 100)) = 0 ]; then
    still_shown detected update-enabled
  fi
done
soak_ms=$(($(now_ms) - started))

# Once more in and out, each move seen by the program, so that every command before has been
# carried out.
seen=$(log_of soak | grep -cxF "$multiple" || true)
bus soak "plug 2"
wait_for_log soak "$multiple" $((seen + 1))
bus soak "unplug 2"
sleep 0.3
still_shown detected update-enabled
[ "$(descriptors "$UPDATER_PID")" = "$updater_fds" ] \
  || fail "the program had $updater_fds descriptors before and $(descriptors "$UPDATER_PID") after"
emulator_fds=$(descriptors "$RUNNER_PID")

click_update
box=$(expect_box "Update Complete" complete)
dismiss_box "$box" >/dev/null
expect_clean_exit

make_flash "$WINDOW_TEST_DIR/expected.flash" "$image_pages" "$image_size" "$WINDOW_TEST_DIR/old.flash"
expect_same_file "$(flash_of soak)" "$WINDOW_TEST_DIR/expected.flash" "the first Korvel's flash"
expect_same_file "$(flash_of soak).2" "$WINDOW_TEST_DIR/old.flash" "the second Korvel's flash"
! grep -q ' dev2 ' "$(transfers_of soak)" || fail "requests went to the second Korvel"
! log_of soak | grep -qF 'lost connection' || fail "the program lost the first Korvel"
echo "$cycles plug/unplug cycles in $soak_ms ms; the program saw the second Korvel $(log_of soak | grep -cxF "$multiple") times;" \
  "descriptors: the program $updater_fds throughout, the emulator $emulator_fds at the end"
