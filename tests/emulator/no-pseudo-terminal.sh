#!/usr/bin/env bash
# A bus that cannot be set up ends the emulator with one line that says why and its own exit
# status for that (125), never with an abort: here no pseudo-terminal can be had for the
# Korvel's device node, as in a chroot without /dev/pts, made by hiding /dev/ptmx behind
# /dev/null in a mount namespace of the test's own. Needs root for that; skipped otherwise
# (exit 77). Also run in the sanitizer builds, where a leak or a race on the way out would
# change the exit status (LeakSanitizer 23, ThreadSanitizer 66) and fail the test.
# Usage: no-pseudo-terminal.sh scripts/emulate korvel-emulator
set -euo pipefail
emulate=${1:?usage: no-pseudo-terminal.sh EMULATE EMULATOR}
export KORVEL_EMULATOR=${2:?usage: no-pseudo-terminal.sh EMULATE EMULATOR}

skip() {
  echo "skipped: $1"
  exit 77
}

if [ "$(id -u)" != 0 ] || ! unshare --mount true 2>/dev/null; then
  skip "needs root and mount namespaces"
fi

errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
status=0
# shellcheck disable=SC2016 # $0 is for the inner shell
unshare --mount bash -c 'mount --bind /dev/null /dev/ptmx 2>/dev/null || exit 77
  exec "$0" -- true' "$emulate" 2>"$errors" || status=$?
[ "$status" != 77 ] || skip "cannot hide /dev/ptmx (mount --bind failed)"

own=$(grep '^korvel-emulator: ' "$errors" || true)
echo "exit status $status; said: $own"
[ "$status" = 125 ] || { cat "$errors" >&2; echo "FAIL: expected exit status 125" >&2; exit 1; }
if [ -z "$own" ] || [ "$(grep -c '' <<<"$own")" != 1 ]; then
  cat "$errors" >&2
  echo "FAIL: expected one line from korvel-emulator" >&2
  exit 1
fi
[[ $own == "korvel-emulator: cannot open a pseudo-terminal (/dev/ptmx): "* ]] \
  || { echo "FAIL: the line does not say that no pseudo-terminal could be opened" >&2; exit 1; }
# A sanitizer's runtime may add notes of its own; any other program says nothing else.
if [ "$(grep -c '' "$errors")" != 1 ]; then
  if grep -qaE '__(a|t)san_init' "$KORVEL_EMULATOR"; then
    echo "the sanitizer's notes besides:" && grep -v '^korvel-emulator: ' "$errors"
  else
    cat "$errors" >&2
    echo "FAIL: more than that one line on standard error" >&2
    exit 1
  fi
fi
