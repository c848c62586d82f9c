# Helpers for tests that drive the updater's real window on an X display. Source this file from
# a bash test that runs under scripts/with-xvfb (which provides DISPLAY and, unless told
# otherwise, the openbox window manager).
#
#   app_start NAME COMMAND [ARGS...]   start a program in the background; sets APP_PID and
#                                      keeps its output in $WINDOW_TEST_DIR/NAME.{out,err}
#   app_window PID TITLE               wait for PID's viewable window named TITLE; prints its id
#   window_titled TITLE                wait for any viewable window named TITLE; prints its id
#   title_regex TITLE                  TITLE as a regular expression that matches it exactly
#   window_geometry WID                sets WIN_X WIN_Y (client area on the screen), WIN_W WIN_H
#                                      once the window has stopped moving and resizing
#   window_click WID X Y               left click at X,Y of the window's client area
#   window_dismiss WID KEY             press KEY in the window until it is gone (a box that has
#                                      just appeared may not take keys yet)
#   window_close WID                   ask the window manager to close the window (Alt+F4)
#   window_capture WID FILE            save the window's client area as a PNG
#   pixel_at FILE X Y                  print the pixel as "r,g,b" (0-255)
#   app_wait_exit PID SECONDS          wait for PID to end; sets APP_STATUS; fails on time-out
#                                      (not in a subshell: only this shell can collect its status)
#   wait_for_output NAME TEXT SECONDS  wait until the program's standard output contains TEXT
#   output_of NAME, errors_of NAME     what the program wrote to standard output / error
#   fail MESSAGE                       save a screenshot into the build folder and fail the test
#   now_ms                             milliseconds since the epoch
#
# Set KORVEL_SCREENSHOTS to where failure screenshots go (the build folder; default /tmp), and
# KORVEL_WINDOW_TITLE to the main window's title in the build under test (a test build marks
# it); it is MAIN_WINDOW_TITLE here.

set -euo pipefail

WINDOW_TEST_NAME=${WINDOW_TEST_NAME:-$(basename "$0" .sh)}
WINDOW_TEST_DIR=$(mktemp -d)
KORVEL_SCREENSHOTS=${KORVEL_SCREENSHOTS:-/tmp}
MAIN_WINDOW_TITLE=${KORVEL_WINDOW_TITLE:?set KORVEL_WINDOW_TITLE to the main window title of the build under test}
declare -a WINDOW_TEST_PIDS=()

window_test_cleanup() {
  local pid
  for pid in "${WINDOW_TEST_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  rm -rf "$WINDOW_TEST_DIR"
}
trap window_test_cleanup EXIT

now_ms() {
  echo $(($(date +%s%N) / 1000000))
}

fail() {
  mkdir -p "$KORVEL_SCREENSHOTS"
  local shot="$KORVEL_SCREENSHOTS/$WINDOW_TEST_NAME-failure-$(date +%H%M%S).png"
  import -window root "$shot" 2>/dev/null && echo "screenshot: $shot" >&2
  local log
  for log in "$WINDOW_TEST_DIR"/*.out "$WINDOW_TEST_DIR"/*.err; do
    [ -s "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 20 "$log" >&2; }
  done
  echo "FAIL: $*" >&2
  exit 1
}

app_start() {
  local name=$1
  shift
  "$@" >"$WINDOW_TEST_DIR/$name.out" 2>"$WINDOW_TEST_DIR/$name.err" &
  APP_PID=$!
  WINDOW_TEST_PIDS+=("$APP_PID")
}

# Viewable windows only: JUCE and the window manager also own unmapped helper windows.
viewable_windows() {
  local wid
  for wid in "$@"; do
    xwininfo -id "$wid" 2>/dev/null | grep -q 'Map State: IsViewable' && echo "$wid"
  done
  return 0
}

# xdotool takes the name as an extended regular expression: "(test build)" would be a group.
title_regex() {
  printf '^%s$' "$(printf '%s' "$1" | sed 's/[][\.*^$(){}?+|/]/\\&/g')"
}

app_window() {
  local pid=$1 title=$2 wid
  for _ in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || fail "process $pid ended before its window \"$title\" appeared"
    wid=$(viewable_windows $(xdotool search --all --pid "$pid" --name "$(title_regex "$title")" 2>/dev/null) | head -n1)
    [ -n "$wid" ] && { echo "$wid"; return 0; }
    sleep 0.05
  done
  fail "no window \"$title\" of process $pid"
}

window_titled() {
  local title=$1 wid
  for _ in $(seq 200); do
    wid=$(viewable_windows $(xdotool search --name "$(title_regex "$title")" 2>/dev/null) | head -n1)
    [ -n "$wid" ] && { echo "$wid"; return 0; }
    sleep 0.05
  done
  fail "no window \"$title\""
}

# A window can be mapped before the window manager has applied its final size and place, so
# the geometry is read once two readings a little apart agree.
window_geometry() {
  local info previous=""
  for _ in $(seq 50); do
    info=$(xwininfo -id "$1" | grep -E 'Absolute upper-left|^ *Width:|^ *Height:') || fail "window $1 is gone"
    [ "$info" = "$previous" ] && break
    previous=$info
    sleep 0.1
  done
  WIN_X=$(awk '/Absolute upper-left X/ {print $NF}' <<<"$info")
  WIN_Y=$(awk '/Absolute upper-left Y/ {print $NF}' <<<"$info")
  WIN_W=$(awk '/Width:/ {print $NF}' <<<"$info")
  WIN_H=$(awk '/Height:/ {print $NF}' <<<"$info")
}

window_click() {
  xdotool mousemove --window "$1" "$2" "$3" click 1 || fail "could not click window $1"
}

# A toolkit gives a newly shown box the keyboard focus on its own schedule; on a loaded machine a
# key sent before that is lost. The key is therefore pressed again while the box stays up.
window_dismiss() {
  local wid=$1 key=$2
  for _ in 1 2 3 4 5; do
    # The box may go away between the check and the key press: only the box staying counts.
    xdotool windowfocus --sync "$wid" key --clearmodifiers "$key" 2>/dev/null || true
    for _ in $(seq 20); do
      viewable_windows "$wid" | grep -q . || return 0
      sleep 0.1
    done
  done
  fail "window $wid did not go away after $key"
}

# Alt+F4 goes to the window manager, which sends the window WM_DELETE_WINDOW, as when the user
# clicks the close button. The window must be active for that; activation is retried because a
# window manager may still be busy with a window that has just appeared.
window_close() {
  local error
  for _ in 1 2 3 4 5; do
    # xdotool reports a property that openbox does not keep although it succeeds; only a
    # failure's exit status counts.
    if error=$(xdotool windowactivate --sync "$1" 2>&1); then
      xdotool key --clearmodifiers alt+F4 && return 0
    fi
    sleep 0.2
  done
  fail "could not close window $1: $error"
}

window_capture() {
  import -window "$1" "$2" 2>/dev/null || fail "could not capture window $1"
}

pixel_at() {
  convert "$1" -crop "1x1+$2+$3" -depth 8 txt:- \
    | sed -n '2s/^[^(]*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1,\2,\3/p'
}

app_wait_exit() {
  local pid=$1 seconds=$2 deadline status=0
  deadline=$(($(now_ms) + seconds * 1000))
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$(now_ms)" -gt "$deadline" ]; then
      fail "process $pid still runs ${seconds} s later"
    fi
    sleep 0.02
  done
  wait "$pid" || status=$?
  APP_STATUS=$status
}

wait_for_output() {
  local name=$1 text=$2 seconds=$3
  for _ in $(seq $((seconds * 20))); do
    grep -qF -- "$text" "$WINDOW_TEST_DIR/$name.out" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "$name never printed \"$text\""
}

output_of() {
  cat "$WINDOW_TEST_DIR/$1.out"
}

errors_of() {
  cat "$WINDOW_TEST_DIR/$1.err"
}
