#!/usr/bin/env bash
# Arguments on the command line change nothing: the same window with the same content, and the
# program keeps running until its window is closed.
source "$(dirname "$0")/../../support/window.sh"
app=${KORVEL_APP:?set KORVEL_APP to the updater binary}

# The window without the progress bar, whose indeterminate animation never stands still.
capture_still_parts() {
  window_capture "$1" "$WINDOW_TEST_DIR/whole.png"
  convert "$WINDOW_TEST_DIR/whole.png" -crop 400x125+0+0 +repage "$2-top.png"
  convert "$WINDOW_TEST_DIR/whole.png" -crop 400x51+0+149 +repage "$2-bottom.png"
}

run_with() {
  local name=$1
  shift
  app_start "$name" "$app" "$@"
  local pid=$APP_PID wid geometry width height
  wid=$(app_window "$pid" "Korvel Firmware Updater")
  geometry=$(window_geometry "$wid")
  read -r _ _ width height <<<"$geometry"
  [ "${width}x$height" = 400x200 ] || fail "$name: client area ${width}x$height"
  sleep 0.5 # the worker's first cycles
  capture_still_parts "$wid" "$WINDOW_TEST_DIR/$name"
  kill -0 "$pid" 2>/dev/null || fail "$name: the program ended by itself"
  window_close "$wid"
  app_wait_exit "$pid" 10 "$name"
}

differing_pixels() {
  compare -metric AE "$1" "$2" null: 2>&1 || true
}

run_with plain
cases=(
  "--help"
  "--version"
  "-v --verbose"
  "/nonexistent/firmware-9.9.9.bin"
  "--firmware=/dev/null update now"
)
i=0
for arguments in "${cases[@]}"; do
  i=$((i + 1))
  # shellcheck disable=SC2086 # one word per argument
  run_with "case$i" $arguments
  for part in top bottom; do
    diff=$(differing_pixels "$WINDOW_TEST_DIR/plain-$part.png" "$WINDOW_TEST_DIR/case$i-$part.png")
    [ "$diff" = 0 ] || fail "with arguments '$arguments' the window's $part part differs in $diff pixels"
  done
  [ ! -s "$WINDOW_TEST_DIR/case$i.out" ] || fail "with arguments '$arguments' the program printed: $(output_of "case$i")"
done
echo "arguments: ok"
