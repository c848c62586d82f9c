#!/usr/bin/env bash
# The real program's main window under a window manager: title, icon, a fixed 400 x 200 client
# area, centred, close button only, black around the panel; closing it ends the program.
source "$(dirname "$0")/../../support/window.sh"
app=${KORVEL_APP:?set KORVEL_APP to the updater binary}

app_start app "$app"
wid=$(app_window "$APP_PID" "Korvel Firmware Updater")

# Exactly the title of this kind of build: a test build marks it, a build with the real firmware
# shows the application's name alone.
title=${KORVEL_WINDOW_TITLE:?set KORVEL_WINDOW_TITLE to the main window title of the build under test}
[ "$(xprop -id "$wid" WM_NAME | sed 's/^[^=]*= //')" = "\"$title\"" ] \
  || fail "window title: $(xprop -id "$wid" WM_NAME), expected \"$title\""

# The program's icon, as the window manager reads it: the artwork at every embedded size,
# smallest first. Each icon is width, height, then non-premultiplied ARGB pixels; decoding
# premultiplies, so a channel may differ by a little where the icon is partly transparent.
icon_sizes=${KORVEL_WINDOW_ICON_SIZES:?set KORVEL_WINDOW_ICON_SIZES to the embedded icon sizes}
icon_dir=${KORVEL_WINDOW_ICONS:?set KORVEL_WINDOW_ICONS to the folder of the embedded icons}
xprop -id "$wid" -notype 32c _NET_WM_ICON | sed 's/^[^=]*= //' | tr -d ' ' | tr ',' '\n' >"$WINDOW_TEST_DIR/icon.values"
offered=$(awk '{ v[NR] = $1 } END { for (n = 1; n < NR; n += 2 + v[n] * v[n + 1]) printf "%sx%s ", v[n], v[n + 1] }' \
  "$WINDOW_TEST_DIR/icon.values")
expected_sizes=$(for size in $icon_sizes; do printf '%sx%s ' "$size" "$size"; done)
[ "$offered" = "$expected_sizes" ] || fail "window icon sizes: \"$offered\", expected \"$expected_sizes\""
first=3
for size in $icon_sizes; do
  convert "$icon_dir/icon$size.png" -depth 8 rgba:- | od -An -v -tu1 -w4 >"$WINDOW_TEST_DIR/icon.expected"
  sed -n "${first},$((first + size * size - 1))p" "$WINDOW_TEST_DIR/icon.values" >"$WINDOW_TEST_DIR/icon.actual"
  differing=$(paste "$WINDOW_TEST_DIR/icon.expected" "$WINDOW_TEST_DIR/icon.actual" | awk '
    function off(x, y) { return x > y + 2 || y > x + 2 }
    { a = int($5 / 16777216); r = int($5 / 65536) % 256; g = int($5 / 256) % 256; b = $5 % 256
      if (off(a, $4) || ($4 > 0 && (off(r, $1) || off(g, $2) || off(b, $3)))) n++ }
    END { print n + 0 }')
  [ "$differing" = 0 ] || fail "the ${size}-pixel window icon differs from the artwork in $differing pixels"
  first=$((first + 2 + size * size))
done
mapfile -t windows < <(xdotool search --pid "$APP_PID")
[ "$(viewable_windows "${windows[@]}" | wc -l)" = 1 ] || fail "more than one window"

geometry=$(window_geometry "$wid")
read -r x y width height <<<"$geometry"
[ "${width}x$height" = 400x200 ] || fail "client area ${width}x$height, expected 400x200"

# Centred: the window manager keeps the client area where the program put it or puts its frame
# there; either way the client area is centred to within the frame's size.
screen=$(xwininfo -root | awk '/^ *Width:/ {w=$NF} /^ *Height:/ {h=$NF} END {print w "x" h}')
screen_w=${screen%x*}
screen_h=${screen#*x}
want_x=$(((screen_w - 400) / 2))
want_y=$(((screen_h - 200) / 2))
read -r left right top bottom < <(xprop -id "$wid" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
[ "$top" -gt 0 ] || fail "no title bar from the window manager"
if ! { [ "$x" -ge "$want_x" ] && [ "$x" -le $((want_x + left)) ] \
  && [ "$y" -ge "$want_y" ] && [ "$y" -le $((want_y + top)) ]; }; then
  fail "client area at $x,$y, expected $want_x,$want_y (frame $left,$right,$top,$bottom)"
fi

# Close button only, not resizable. _MOTIF_WM_HINTS: flags, functions, decorations. Functions:
# resize 0x2, move 0x4, minimise 0x8, maximise 0x10, close 0x20. Decorations: resize handle
# 0x4, minimise 0x20, maximise 0x40.
read -r _ functions decorations _ < <(xprop -id "$wid" _MOTIF_WM_HINTS | sed 's/.*= //; s/,/ /g')
[ $((functions & 0x20)) -ne 0 ] || fail "close not offered (functions $functions)"
[ $((functions & (0x2 | 0x8 | 0x10))) -eq 0 ] || fail "resize, minimise or maximise offered (functions $functions)"
[ $((decorations & (0x4 | 0x20 | 0x40))) -eq 0 ] || fail "more title-bar buttons than close (decorations $decorations)"
actions=$(xprop -id "$wid" _NET_WM_ALLOWED_ACTIONS)
grep -q _NET_WM_ACTION_CLOSE <<<"$actions" || fail "window manager offers no close: $actions"
! grep -qE '_NET_WM_ACTION_(RESIZE|MAXIMIZE)' <<<"$actions" || fail "window manager offers resizing: $actions"

# The starting panel: black around it, the status line, the disabled button.
window_capture "$wid" "$WINDOW_TEST_DIR/window.png"
for point in "5 5" "395 5" "5 120" "395 195" "20 137" "120 177" "300 60"; do
  read -r px py <<<"$point"
  [ "$(pixel_at "$WINDOW_TEST_DIR/window.png" "$px" "$py")" = "0,0,0" ] || fail "not black at $point"
done

sleep 0.5
kill -0 "$APP_PID" || fail "the program ended by itself"
window_close "$wid"
app_wait_exit "$APP_PID" 10 "the program closed by its window"
echo "main window: ok"
