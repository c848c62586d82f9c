# shellcheck shell=bash
# Helpers for tests that drive the updater's real window on an X display. Source this file from
# a bash test that runs under scripts/with-xvfb (which provides DISPLAY and, unless told
# otherwise, the openbox window manager). Helpers that find something print it; those that
# check something fail the test (fail) when it does not hold.
#
#   app_start NAME COMMAND [ARGS...]   start a program in the background; sets APP_PID and
#                                      keeps its output in $WINDOW_TEST_DIR/NAME.{out,err}
#   app_window PID TITLE               wait for PID's viewable window named TITLE; prints its id
#   window_titled TITLE [SECONDS]      wait (default 10 s) for any viewable window named TITLE;
#                                      prints its id
#   window_geometry WID                prints "X Y W H" (client area on the screen) once the
#                                      window has stopped moving and resizing
#   window_click WID X Y               left click at X,Y of the window's client area
#   window_activate WID                make the window the active one, as a click on its frame
#                                      would, and wait until it is and has the input focus
#   window_dismiss WID KEY             press KEY in the window until it is gone (a box that has
#                                      just appeared may not take keys yet)
#   window_close WID                   ask the window manager to close the window (wmctrl -c)
#   window_capture WID FILE            save the window's client area as a PNG
#   pixel_at FILE X Y                  print the pixel as "r,g,b" (0-255)
#   app_wait_exit PID SECONDS [WHAT]   wait for PID to end; fails on time-out and unless it ended
#                                      with status 0 (not in a subshell: only the shell that
#                                      started PID can collect its status)
#   process_ended PID                  true once PID has ended
#   wait_for_output NAME TEXT SECONDS  wait until the program's standard output contains TEXT
#   output_of NAME, errors_of NAME     what the program wrote to standard output / error
#   poll [--every S] SECONDS COMMAND [ARGS...]
#                                      run COMMAND every S seconds (default 0.05) until it
#                                      succeeds; returns 1 if it has not within SECONDS
#   fail MESSAGE                       save a screenshot into the build folder and fail the test
#   now_ms                             milliseconds since the epoch
#
# Set KORVEL_SCREENSHOTS to where failure screenshots go (the build folder; default /tmp).

set -euo pipefail

WINDOW_TEST_NAME=${WINDOW_TEST_NAME:-$(basename "$0" .sh)}
WINDOW_TEST_DIR=$(mktemp -d)
KORVEL_SCREENSHOTS=${KORVEL_SCREENSHOTS:-/tmp}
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

poll() {
  local every=0.05 deadline
  if [ "$1" = --every ]; then
    every=$2
    shift 2
  fi
  deadline=$(($(now_ms) + $(awk -v s="$1" 'BEGIN { printf "%d", s * 1000 }')))
  shift
  until "$@"; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep "$every"
  done
}

fail() {
  mkdir -p "$KORVEL_SCREENSHOTS"
  local shot
  shot="$KORVEL_SCREENSHOTS/$WINDOW_TEST_NAME-failure-$(date +%H%M%S).png"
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

# The first viewable window named TITLE, of PID if one is given; prints its id, or returns 1
# without a word while there is none. A test build adds " (test build)" to the main window's
# title, which TITLE leaves out.
viewable_window_titled() {
  local title=$1 pid=${2:-} pattern found
  pattern="^${title}( \\(test build\\))?\$"
  if [ -n "$pid" ]; then
    found=$(xdotool search --all --pid "$pid" --name "$pattern" 2>/dev/null) || true
  else
    found=$(xdotool search --name "$pattern" 2>/dev/null) || true
  fi
  # shellcheck disable=SC2086 # one window id per word
  viewable_windows $found | head -n1 | grep .
}

# As viewable_window_titled, but fails the test once the process has ended.
window_of_running_process() {
  kill -0 "$1" 2>/dev/null || fail "process $1 ended before its window \"$2\" appeared"
  viewable_window_titled "$2" "$1"
}

app_window() {
  poll 10 window_of_running_process "$1" "$2" || fail "no window \"$2\" of process $1"
}

window_titled() {
  local seconds=${2:-10}
  poll "$seconds" viewable_window_titled "$1" || fail "no window \"$1\" within $seconds s"
}

# "X Y W H" of the window's client area now.
geometry_now() {
  xwininfo -id "$1" 2>/dev/null | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
    /^ *Width:/ {w=$NF} /^ *Height:/ {h=$NF} END {if (h != "") print x, y, w, h; else exit 1}'
}

# The geometry once two readings a little apart agree: a window can be mapped before the window
# manager has applied its final size and place.
steady_geometry() {
  local first second
  first=$(geometry_now "$1") && sleep 0.1 && second=$(geometry_now "$1") && [ "$first" = "$second" ] \
    && echo "$second"
}

window_geometry() {
  poll 10 steady_geometry "$1" || fail "window $1 is gone or does not stay in place"
}

window_click() {
  xdotool mousemove --window "$1" "$2" "$3" click 1 || fail "could not click window $1"
}

# `xdotool windowactivate --sync` gives up after a while on a busy machine, and the tests ignored
# its failure: a key pressed next went to whichever window had the focus. So the window is asked
# for again until it is the active window and holds the input focus, and the test fails here,
# saying so, when it never is.
window_activate() {
  local wid=$1
  for _ in 1 2 3 4 5; do
    xdotool windowactivate "$wid" >/dev/null 2>&1 || true
    poll 2 window_active "$wid" && return 0
  done
  fail "window $wid did not become active (the active window is $(xdotool getactivewindow 2>/dev/null || echo none))"
}

window_active() {
  [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ] && [ "$(xdotool getwindowfocus 2>/dev/null)" = "$1" ]
}

# A toolkit gives a newly shown box the keyboard focus on its own schedule; on a loaded machine a
# key sent before that is lost. The key is therefore pressed again while the box stays up.
window_dismiss() {
  local wid=$1 key=$2
  for _ in 1 2 3 4 5; do
    # The box may go away between the check and the key press: only the box staying counts.
    xdotool windowfocus --sync "$wid" key --clearmodifiers "$key" 2>/dev/null || true
    poll --every 0.1 2 window_gone "$wid" && return 0
  done
  fail "window $wid did not go away after $key"
}

window_gone() {
  ! viewable_windows "$1" | grep -q .
}

# Asks the window manager to close the window, as its close button does: the window is sent
# WM_DELETE_WINDOW. Unlike a key such as alt+F4, which the window manager applies to whichever
# window has the focus at that moment, this cannot miss while the focus is still on its way.
window_close() {
  wmctrl -i -c "$1" || fail "could not close window $1"
}

window_capture() {
  import -window "$1" "$2" 2>/dev/null || fail "could not capture window $1"
}

pixel_at() {
  convert "$1" -crop "1x1+$2+$3" -depth 8 txt:- \
    | sed -n '2s/^[^(]*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1,\2,\3/p'
}

# True once PID has ended; a child that has not been waited for yet counts as ended.
process_ended() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 0
  [[ $state == Z* ]]
}

app_wait_exit() {
  local pid=$1 seconds=$2 what=${3:-process $1} status=0
  poll --every 0.02 "$seconds" process_ended "$pid" || fail "$what still runs ${seconds} s later"
  wait "$pid" || status=$?
  [ "$status" = 0 ] || fail "$what ended with exit status $status"
}

output_has() {
  grep -qF -- "$2" "$WINDOW_TEST_DIR/$1.out" 2>/dev/null
}

wait_for_output() {
  poll "$3" output_has "$1" "$2" || fail "$1 never printed \"$2\""
}

output_of() {
  cat "$WINDOW_TEST_DIR/$1.out"
}

errors_of() {
  cat "$WINDOW_TEST_DIR/$1.err"
}
