#!/usr/bin/env bash
# The real program's main window under a window manager: title, a fixed 400 x 200 client area,
# centred, close button only, black around the panel; closing it ends the program.
source "$(dirname "$0")/../../support/window.sh"
app=${KORVEL_APP:?set KORVEL_APP to the updater binary}

app_start app "$app"
wid=$(app_window "$APP_PID" "$MAIN_WINDOW_TITLE")

# Exactly the title of this kind of build: a test build marks it, a build with the real firmware
# shows the application's name alone.
[ "$(xprop -id "$wid" WM_NAME | sed 's/^[^=]*= //')" = "\"$MAIN_WINDOW_TITLE\"" ] \
  || fail "window title: $(xprop -id "$wid" WM_NAME), expected \"$MAIN_WINDOW_TITLE\""
[ "$(viewable_windows $(xdotool search --pid "$APP_PID") | wc -l)" = 1 ] || fail "more than one window"

window_geometry "$wid"
[ "$WIN_W" = 400 ] && [ "$WIN_H" = 200 ] || fail "client area ${WIN_W}x${WIN_H}, expected 400x200"

# Centred: the window manager keeps the client area where the program put it or puts its frame
# there; either way the client area is centred to within the frame's size.
screen=$(xwininfo -root | awk '/^ *Width:/ {w=$NF} /^ *Height:/ {h=$NF} END {print w "x" h}')
screen_w=${screen%x*}
screen_h=${screen#*x}
want_x=$(((screen_w - 400) / 2))
want_y=$(((screen_h - 200) / 2))
read -r left right top bottom < <(xprop -id "$wid" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
[ "$top" -gt 0 ] || fail "no title bar from the window manager"
[ "$WIN_X" -ge "$want_x" ] && [ "$WIN_X" -le $((want_x + left)) ] \
  && [ "$WIN_Y" -ge "$want_y" ] && [ "$WIN_Y" -le $((want_y + top)) ] \
  || fail "client area at $WIN_X,$WIN_Y, expected $want_x,$want_y (frame $left,$right,$top,$bottom)"

# Close button only, not resizable. _MOTIF_WM_HINTS: flags, functions, decorations. Functions:
# resize 0x2, move 0x4, minimise 0x8, maximise 0x10, close 0x20. Decorations: resize handle
# 0x4, minimise 0x20, maximise 0x40.
read -r flags functions decorations _ < <(xprop -id "$wid" _MOTIF_WM_HINTS | sed 's/.*= //; s/,/ /g')
[ $((functions & 0x20)) -ne 0 ] || fail "close not offered (functions $functions)"
[ $((functions & (0x2 | 0x8 | 0x10))) -eq 0 ] || fail "resize, minimise or maximise offered (functions $functions)"
[ $((decorations & (0x4 | 0x20 | 0x40))) -eq 0 ] || fail "more title-bar buttons than close (decorations $decorations)"
actions=$(xprop -id "$wid" _NET_WM_ALLOWED_ACTIONS)
grep -q _NET_WM_ACTION_CLOSE <<<"$actions" || fail "window manager offers no close: $actions"
! grep -qE '_NET_WM_ACTION_(RESIZE|MAXIMIZE)' <<<"$actions" || fail "window manager offers resizing: $actions"

# The starting panel: black around it, the status line, the disabled button.
window_capture "$wid" "$WINDOW_TEST_DIR/window.png"
for point in "5 5" "395 5" "5 120" "395 195" "20 137" "120 177" "300 60"; do
  [ "$(pixel_at "$WINDOW_TEST_DIR/window.png" $point)" = "0,0,0" ] || fail "not black at $point"
done

sleep 0.5
kill -0 "$APP_PID" || fail "the program ended by itself"
window_close "$wid"
app_wait_exit "$APP_PID" 10
[ "$APP_STATUS" = 0 ] || fail "exit status $APP_STATUS after closing the window"
echo "main window: ok"
