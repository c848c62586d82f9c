#!/usr/bin/env bash
# The phases of scripts/test (scripts/test-phases) with stand-in commands: what must hold is
# that no failure beside the suites goes unreported. A phase returns its command's status also
# where set -e does not apply (on the left of ||, as beside runs it); a failed phase beside stops
# the run at wait_for and the phases queued after it are skipped, not run; a phase that waits
# for a foreground phase starts only once that one is marked done; and stop_phases_beside stops
# a phase that still runs, with the commands it started.
# The cases are bash code for run, in single quotes on purpose.
# shellcheck disable=SC2016
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$root"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# One run of scripts/test's machinery in a shell of its own: BODY is bash code that uses it.
run() {
  local body=$1
  timings=$work/timings bash -c '
    set -euo pipefail
    timings=$timings
    rm -rf "$timings"
    mkdir -p "$timings"
    export KORVEL_TIMINGS_FILE=$timings/phases.tsv
    source scripts/test-phases
    '"$body"
}

# A phase on the left of || still fails.
out=$(run 'status=0; phase failing -- false || status=$?; echo "status $status"')
[ "$out" = "status 1" ] || fail "a failing phase on the left of || returned: $out"

# A failed phase beside stops the run at wait_for; the one queued after it is skipped.
status=0
out=$(run '
  beside first -- bash -c "echo building; exit 3"
  beside second -- touch "$timings/second-ran"
  wait_for second
  echo "went on"' 2>&1) || status=$?
[ "$status" = 1 ] || fail "waiting for a phase after a failed one returned $status: $out"
grep -qx "scripts/test: second was not run, because first did not pass" <<<"$out" \
  || fail "the skipped phase does not say why: $out"
grep -qx building <<<"$out" || fail "the output of the phase that failed is not shown: $out"
! grep -qx "went on" <<<"$out" || fail "the run went on after a skipped phase"
[ ! -e "$work/timings/second-ran" ] || fail "a phase after a failed one ran"
[ "$(cat "$work/timings/first.status")" = 3 ] || fail "the failed phase's status is not its command's"

status=0
out=$(run 'beside first -- bash -c "echo building; exit 3"; wait_for first; echo "went on"' 2>&1) || status=$?
[ "$status" = 1 ] || fail "wait_for on a failed phase returned $status: $out"
grep -qx building <<<"$out" || fail "the failed phase's output is not shown: $out"
! grep -qx "went on" <<<"$out" || fail "the run went on after a failed phase"

# A phase that ends without a status (killed) fails wait_for at once, and the phases after it
# are skipped; a phase never started is refused.
status=0
out=$(timeout 60 bash -c "$(declare -f run); work=$work; run '
  beside killed -- sleep 300
  beside next -- touch \"\$timings/next-ran\"
  sleep 1
  kill -KILL -- -\$(group_of killed)
  wait_for next'" 2>&1) || status=$?
[ "$status" = 1 ] || fail "waiting after a killed phase returned $status: $out"
grep -qx "scripts/test: killed failed (status: ended without a status; its output is above, and in $work/timings/killed.log)" <<<"$out" \
  || fail "a killed phase is not reported as such: $out"
[ ! -e "$work/timings/next-ran" ] || fail "a phase after a killed one ran"
status=0
out=$(run 'wait_for nothing' 2>&1) || status=$?
if [ "$status" != 1 ] || ! grep -qx "scripts/test: no phase nothing runs beside" <<<"$out"; then
  fail "waiting for a phase never started did not fail ($status): $out"
fi

# A phase beside waits for the foreground phase it follows.
out=$(run '
  beside later --after suites -- bash -c "cat \"\$0/order\"" "$timings"
  sleep 2
  echo "suites ended" >"$timings/order"
  phase_done suites
  wait_for later')
[ "$out" = "suites ended" ] || fail "a phase beside started before the phase it waits for: $out"

# Stopping: a phase still running is stopped with what it started; the phase that ended is not.
out=$(run '
  beside ended -- true
  wait_for ended
  beside running -- bash -c "sleep 300 & echo \$! >\"\$0/sleeper\"; wait" "$timings"
  until [ -s "$timings/sleeper" ]; do sleep 0.1; done
  stop_phases_beside
  sleeper=$(cat "$timings/sleeper")
  for _ in $(seq 50); do kill -0 "$sleeper" 2>/dev/null || { echo stopped; exit 0; }; sleep 0.1; done
  kill "$sleeper"; echo "still running"')
[ "$out" = stopped ] || fail "a phase beside was not stopped with what it started: $out"

echo "phases: all cases hold"
