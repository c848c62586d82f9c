#!/usr/bin/env bash
# Two copies of the updater on one Korvel, both clicked at once. The copy that claims the
# Korvel's DFU interface first updates it, byte for byte; the other is refused the interface, as
# Linux refuses a second claim of an interface that another open file holds, and fails with 0x212
# without sending the Korvel anything after its claim. Which copy is first is the race's business;
# the other claims while the first still holds the interface, since the first keeps it until it
# ends, after its box. The emulator's transfer log tells the copies apart by the open file of the
# device node that each request or claim came through.
source "$(dirname "$0")/e2e.sh"

name=two-copies
sectors=$(korvel_sectors "$default_layout")
old="$WINDOW_TEST_DIR/old.flash"
make_old_firmware "$old" "$(sectors_size "$sectors")"
make_expected_flash "$WINDOW_TEST_DIR/expected.flash" image "$old" "$sectors"

# Both copies on one emulated bus, each with its own log (copy1.err, copy2.err) and its process
# id in copyN.pid; the bus ends when both have, with a failure if either did.
# shellcheck disable=SC2016 # expanded by the shell the emulator starts
copies='"$1" 2>"$2/copy1.err" & first=$!
echo "$first" >"$2/copy1.pid"
"$1" 2>"$2/copy2.err" & second=$!
echo "$second" >"$2/copy2.pid"
status=0
wait "$first" || status=$?
wait "$second" || status=$?
exit "$status"'
xdotool mousemove 1023 767
app_start "$name" "$emulate" --flash-in "$old" --flash-out "$(flash_of "$name")" \
  --transfer-log "$(transfers_of "$name")" -- bash -c "$copies" copies "$app" "$WINDOW_TEST_DIR"
RUNNER_PID=$APP_PID

pid_written() {
  [ -s "$WINDOW_TEST_DIR/copy$1.pid" ]
}
# The windows side by side, each seen whole and clicked where it is.
declare -A pid window
for copy in 1 2; do
  poll 10 pid_written "$copy" || fail "copy $copy of the updater did not start"
  pid[$copy]=$(cat "$WINDOW_TEST_DIR/copy$copy.pid")
  window[$copy]=$(app_window "${pid[$copy]}" "Korvel Firmware Updater")
  move_window "${window[$copy]}" $(((copy - 1) * 500)) 0
done
# The enabled button has the keyboard focus, which shows only in the active window.
for copy in 1 2; do
  UPDATER_WINDOW=${window[$copy]}
  window_activate "$UPDATER_WINDOW"
  expect_shown detected update-enabled
  wait_for_log "copy$copy" "found Korvel DFU interface"
done
for copy in 1 2; do
  UPDATER_WINDOW=${window[$copy]}
  click_update
done

complete_box=$(expect_box "Update Complete" complete)
failed_box=$(expect_box "Update Failed" 0x212)
winner=
for copy in 1 2; do
  if viewable_window_titled "Update Complete" "${pid[$copy]}" >/dev/null; then
    winner=$copy
  fi
done
[ -n "$winner" ] || fail "the box \"Update Complete\" belongs to neither copy"
loser=$((3 - winner))
viewable_window_titled "Update Failed" "${pid[$loser]}" >/dev/null \
  || fail "copy $winner shows both boxes; copy $loser shows no \"Update Failed\""
UPDATER_PID=${pid[$winner]}
dismiss_box "$complete_box" >/dev/null
UPDATER_PID=${pid[$loser]}
dismiss_box "$failed_box" >/dev/null
expect_clean_exit

log_whole_update >"$WINDOW_TEST_DIR/whole.log"
expect_log "copy$winner" "$WINDOW_TEST_DIR/whole.log"
{
  log_found
  echo "INFO : claiming & configuring DFU interface ..."
  echo "ERROR: failed to claim the DFU interface: Resource busy"
} >"$WINDOW_TEST_DIR/refused.log"
expect_log "copy$loser" "$WINDOW_TEST_DIR/refused.log"
expect_same_file "$(flash_of "$name")" "$WINDOW_TEST_DIR/expected.flash" "the Korvel's flash"

# Field 3 of a line is the open file it came through.
transfers=$(transfers_of "$name")
claimed_by() {
  awk -v result="$1" '$4 == "CLAIMINTERFACE" && $NF == "result=" result { print $3 }' "$transfers"
}
held=$(claimed_by ok)
refused=$(claimed_by EBUSY)
[ "$(wc -w <<<"$held")" = 1 ] || fail "not one claim granted, but: $(grep CLAIMINTERFACE "$transfers")"
[ "$(wc -w <<<"$refused")" = 1 ] || fail "not one claim refused, but: $(grep CLAIMINTERFACE "$transfers")"
others=$(awk -v held="$held" '$3 != held && $4 != "CLAIMINTERFACE"' "$transfers")
[ -z "$others" ] || fail "requests came through another file than the one that holds the interface: $(head -n 3 <<<"$others")"
[ "$(awk -v refused="$refused" '$3 == refused' "$transfers" | wc -l)" = 1 ] \
  || fail "the refused file did more than its claim: $(awk -v refused="$refused" '$3 == refused' "$transfers" | head -n 3)"
echo "two copies: copy $winner updated the Korvel through $held, copy $loser was refused the interface" \
  "through $refused and sent nothing; $(grep -c 'DFU_DNLOAD' "$transfers") downloads in all"
