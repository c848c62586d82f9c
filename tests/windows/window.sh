#!/usr/bin/env bash
# The Windows program under Wine, on a display with a window manager: one window with the
# build's title and a 400 x 200 client area that shows what the Linux program shows while it
# looks for a Korvel (the wordmark, the fixed line, "Looking for Korvel ... " and the disabled
# Update button) and keeps painting; a close through the window manager ends it with exit
# status 0 and nothing logged as an error.
source "$(dirname "$0")/wine-window.sh"
app=${KORVEL_APP:?set KORVEL_APP to the Windows program}

require_reference_pictures
xdotool mousemove 1023 767 # away from the button, which would otherwise show its hover look
app_start app wine "$app"
wid=$(wine_window "$APP_PID")

xprop -id "$wid" WM_NAME | grep -qF "= \"$KORVEL_TITLE\"" || fail "window title: $(xprop -id "$wid" WM_NAME)"
geometry=$(window_geometry "$wid")
read -r _ _ width height <<<"$geometry"
[ "${width}x$height" = 400x200 ] || fail "client area ${width}x$height, expected 400x200"
expect_looking_for_korvel "$wid"

# The progress bar's stripes move while the program looks for a Korvel: the window keeps being
# painted after its first paint (under Wine that takes the program's own repaint timer).
bar=$(band_hash "$wid" 123 28)
moved=no
for _ in $(seq 20); do
  sleep 0.1
  [ "$(band_hash "$wid" 123 28)" != "$bar" ] && { moved=yes; break; }
done
[ "$moved" = yes ] || fail "the progress bar stands still: the window is not repainted"

sleep 0.5
kill -0 "$APP_PID" 2>/dev/null || fail "the program ended by itself"
window_close "$wid"
app_wait_exit "$APP_PID" 15 "the program closed through the window manager"
! errors_of app | grep -q '^ERROR: ' || fail "errors logged: $(errors_of app | grep '^ERROR: ')"
echo "window: ok"
