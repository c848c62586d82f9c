#!/usr/bin/env bash
# A bus that cannot be set up ends the emulator with one line that says why and a non-zero exit
# status, never with an abort: here no pseudo-terminal can be had for the Korvel's device node,
# as in a chroot without /dev/pts, made by hiding /dev/ptmx behind /dev/null in a mount namespace
# of the test's own. Needs root for that; skipped otherwise (exit 77).
# Usage: no-pseudo-terminal.sh scripts/emulate korvel-emulator
set -euo pipefail
emulate=${1:?usage: no-pseudo-terminal.sh EMULATE EMULATOR}
export KORVEL_EMULATOR=${2:?usage: no-pseudo-terminal.sh EMULATE EMULATOR}

if [ "$(id -u)" != 0 ] || ! unshare --mount true 2>/dev/null; then
  echo "skipped: needs root and mount namespaces"
  exit 77
fi

errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
status=0
# shellcheck disable=SC2016 # $0 is for the inner shell
unshare --mount bash -c 'mount --bind /dev/null /dev/ptmx && exec "$0" -- true' "$emulate" 2>"$errors" || status=$?
said=$(cat "$errors")
echo "exit status $status; said: $said"
[ "$status" = 125 ] || { echo "FAIL: expected exit status 125" >&2; exit 1; }
[ "$(wc -l <"$errors")" = 1 ] || { echo "FAIL: expected one line" >&2; exit 1; }
[[ $said == "korvel-emulator: cannot open a pseudo-terminal (/dev/ptmx): "* ]] \
  || { echo "FAIL: the line does not say that no pseudo-terminal could be opened" >&2; exit 1; }
