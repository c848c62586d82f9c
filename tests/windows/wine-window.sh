# shellcheck shell=bash
# Helpers for tests of the Windows program's window under Wine; sources tests/support/window.sh,
# whose helpers (app_start, window_close, fail ...) are all available.
#
#   wine_window PID            wait (up to 60 s: Wine starts slowly on a busy machine) for the
#                              program's main window of process PID; prints its id once it has
#                              stayed the same window for a moment (JUCE replaces its first
#                              window once)
#   expect_looking_for_korvel WID
#                              the window shows what the Linux program's window shows while it
#                              looks for a Korvel (KORVEL_REFERENCE_PICTURES/window-looking.png)
#   require_reference_pictures fail unless the Linux window pictures are there
#   band_hash WID FIRST COUNT  a hash of rows FIRST to FIRST+COUNT-1 of the window as shown now
#
# Environment: KORVEL_TITLE (the window title the build gives), KORVEL_REFERENCE_PICTURES
# (pictures of the Linux program's window, made by the Linux build's test e2e.references).

source "$(dirname "${BASH_SOURCE[0]}")/../support/window.sh"

: "${KORVEL_TITLE:?set KORVEL_TITLE to the window title of the build under test}"
references=${KORVEL_REFERENCE_PICTURES:?set KORVEL_REFERENCE_PICTURES to the Linux window pictures}

require_reference_pictures() {
  local picture
  for picture in looking detected; do
    [ -f "$references/window-$picture.png" ] \
      || fail "no pictures of the Linux window in $references: run the Linux build's test first (ctest --test-dir build/test -R e2e.references)"
  done
}

band_hash() {
  window_capture "$1" "$WINDOW_TEST_DIR/hash.png"
  convert "$WINDOW_TEST_DIR/hash.png" -crop "400x$3+0+$2" +repage -depth 8 rgb:- | md5sum
}

wine_window() {
  local pid=$1 wid previous=""
  for _ in $(seq 120); do
    kill -0 "$pid" 2>/dev/null || fail "process $pid ended before its window \"$KORVEL_TITLE\" appeared"
    wid=$(viewable_window_titled "Korvel Firmware Updater" "$pid") || wid=""
    if [ -n "$wid" ] && [ "$wid" = "$previous" ]; then
      echo "$wid"
      return 0
    fi
    previous=$wid
    sleep 0.5
  done
  fail "no window \"$KORVEL_TITLE\" of process $pid"
}

# How far a band of rows of the window (FIRST COUNT) is from the same band of a reference
# picture: the root mean square difference of the pixels after a blur of RADIUS pixels, in
# thousandths of the largest possible difference. Text drawn by Windows' font rendering under
# Wine and by JUCE's on Linux differs at the edges of letters; the blur keeps a text's place
# and size but not its edges.
band_distance() {
  local picture=$1 reference=$2 first=$3 count=$4 radius=$5 distance
  convert "$picture" -crop "400x$count+0+$first" +repage -blur "0x$radius" "$WINDOW_TEST_DIR/band.png"
  convert "$reference" -crop "400x$count+0+$first" +repage -blur "0x$radius" "$WINDOW_TEST_DIR/reference.png"
  distance=$(compare -metric RMSE "$WINDOW_TEST_DIR/band.png" "$WINDOW_TEST_DIR/reference.png" null: 2>&1 \
    | sed -n 's/.*(\([0-9.e-]*\)).*/\1/p')
  [ -n "$distance" ] || fail "could not compare $picture with $reference"
  awk -v d="$distance" 'BEGIN { printf "%d\n", d * 1000 }'
}

# Measured on this machine: the same text 5 or fewer apart; "Looking for Korvel ... " and
# "Korvel detected - click Update to start..." about 100 apart, the disabled and the enabled
# button about 50; a band not painted yet, 90 or more.
expect_looking_for_korvel() {
  local wid=$1 shot="$WINDOW_TEST_DIR/window.png" band name first count radius most
  local looking detected
  # Until the status line has been painted.
  for _ in $(seq 50); do
    window_capture "$wid" "$shot"
    [ "$(band_distance "$shot" "$references/window-looking.png" 88 24 2)" -le 30 ] && break
    sleep 0.2
  done
  # NAME FIRST COUNT BLUR MOST: the wordmark and the fixed line, the status line, the button,
  # and the progress bar, whose moving stripes are blurred away: only the bar's place counts.
  for band in "top 0 88 2 30" "status 88 24 2 30" "button 163 28 2 30" "bar 123 28 6 50"; do
    read -r name first count radius most <<<"$band"
    looking=$(band_distance "$shot" "$references/window-looking.png" "$first" "$count" "$radius")
    detected=$(band_distance "$shot" "$references/window-detected.png" "$first" "$count" "$radius")
    echo "$name: $looking from the Linux window looking for a Korvel, $detected from it with one found"
    [ "$looking" -le "$most" ] || fail "the $name differs from the Linux window's (distance $looking)"
    if [ "$name" = status ] || [ "$name" = button ]; then
      [ "$looking" -lt "$detected" ] || fail "the $name looks like the one with a Korvel found"
    fi
  done
}
