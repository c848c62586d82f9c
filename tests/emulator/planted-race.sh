#!/usr/bin/env bash
# The ThreadSanitizer suppressions hide nothing of ours: races planted in the emulated device's
# request handler, which umockdev's worker thread runs, are reported (a plain int, and a mutex
# the handler locks while another thread makes it), and the same program with the hand-over
# done properly is clean. Usage: planted-race.sh UMOCKDEV_TEST_WRAPPER PLANTED_RACE
# (the wrapper applies the project's suppressions, as for every emulated-bus test).
set -uo pipefail
wrapper=${1:?usage: planted-race.sh UMOCKDEV_TEST_WRAPPER PLANTED_RACE}
program=${2:?usage: planted-race.sh UMOCKDEV_TEST_WRAPPER PLANTED_RACE}
failed=0

fail() {
  echo "FAILED: $*" >&2
  failed=1
}

# Each planted race must be reported, with the handler's function on a stack of the report.
for mode in --race --lock-race; do
  output=$("$wrapper" "$program" "$mode" 2>&1)
  status=$?
  echo "$output"
  if ! grep -q '^WARNING: ThreadSanitizer: data race' <<<"$output"; then
    fail "$mode: ThreadSanitizer reported no data race (a suppression hides it)"
  elif ! grep -q 'countTransferOnDeviceSide' <<<"$output"; then
    fail "$mode: the report does not name countTransferOnDeviceSide, the racing handler"
  elif [ "$status" -eq 0 ]; then
    fail "$mode: exit status 0 although a race was reported"
  fi
done

# The same requests with the count's lock handed over properly: no report, exit status 0.
output=$("$wrapper" "$program" --synchronised 2>&1)
status=$?
echo "$output"
grep -q 'ThreadSanitizer' <<<"$output" && fail "--synchronised: ThreadSanitizer reported something"
[ "$status" -eq 0 ] || fail "--synchronised: exit status $status"
grep -q "20 of 20 requests answered, 20 counted" <<<"$output" \
  || fail "--synchronised: not every request was answered and counted"

exit "$failed"
