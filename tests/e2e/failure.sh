#!/usr/bin/env bash
# An update that fails ends in the box "Update Failed" with the failure's text; behind it the
# status line still names the stage that failed, after OK the program ends by itself, and the
# Korvel's flash shows how far erasing and writing got. (Which failure gives which text and log
# lines is the emulated-device tests' business; this is what only the real program shows.)
# Usage: failure.sh CASE, one of the cases in e2e.sh's table. Each Korvel starts with other
# firmware in its flash.
source "$(dirname "$0")/e2e.sh"

case=${1:?usage: failure.sh CASE}
read -r _ code stage < <(printf '%s\n' "${failures[@]}" | awk -v name="$case" '$1 == name') || true
# A test build's refusal is not a coded failure: its box is the reference "refused".
[ "$case" = refused-as-real ] && code=refused stage=initialising
[ -n "${code:-}" ] || fail "unknown case $case"
[ "$image_blocks" -ge 11 ] || fail "these cases need an image of at least 11 blocks; it has $image_blocks"
old="$WINDOW_TEST_DIR/old.flash"
expected_flash="$WINDOW_TEST_DIR/expected.flash"
make_old_firmware "$old"

# Downloads, counted from the Korvel's plugging: one per page erase, then two per block (a
# set-address command and the block's data).
case $case in
  stall-while-programming)
    # The fifth block's data download stalls: four blocks are written.
    options=(--fault "stall:dnload@$((image_pages + 2 * 5))")
    make_flash "$expected_flash" "$image_pages" $((4 * block_size)) "$old"
    ;;
  unplugged-while-erasing)
    # The Korvel leaves the bus while the tenth page erase is sent: nine pages are erased.
    options=(--fault unplug:dnload@10)
    make_flash "$expected_flash" 9 0 "$old"
    ;;
  stops-answering)
    # After the eleventh block's data the Korvel answers nothing more. Its status request is
    # counted from the start: one status and two string requests while initialising, three per
    # page erase, six per block, and this block's set-address command, two status requests and
    # its data before it.
    options=(--fault "hang:any@$((3 + 3 * image_pages + 6 * 10 + 5))+")
    make_flash "$expected_flash" "$image_pages" $((10 * block_size)) "$old"
    ;;
  unplugged-after-last-block)
    # The Korvel leaves the bus right after taking the last block's data: the status request
    # that follows must find it gone, however busy the machine. A boot loader writes a block on
    # that status request, so the last block is never written.
    options=(--fault "unplug-after:dnload@$((image_pages + 2 * image_blocks))")
    make_flash "$expected_flash" "$image_pages" $(((image_blocks - 1) * block_size)) "$old"
    ;;
  image-does-not-fit)
    # 64 KB of flash (or, for an image no bigger than that, one page fewer than it needs): the
    # update fails before anything is erased.
    pages=$((image_pages - 1 < 32 ? image_pages - 1 : 32))
    head -c $((pages * page_size)) "$old" >"$expected_flash"
    cp "$expected_flash" "$old"
    options=(--layout "$(printf '@Internal Flash  /0x08000000/%03d*0002Kg' "$pages")")
    ;;
  garbage-layout)
    # The memory layout string is not a layout at all: nothing is erased.
    options=(--layout "no layout here")
    cp "$old" "$expected_flash"
    ;;
  refused-as-real)
    # A test build (this one) meets a Korvel that presents exactly what a real one does: it
    # refuses before opening it, so the Korvel sees no request at all.
    options=(--looks-real)
    cp "$old" "$expected_flash"
    ;;
esac

updater_start "$case" --flash-in "$old" "${options[@]}"
expect_shown detected update-enabled
wait_for_log "$case" "found Korvel DFU interface"
click_update
if [ "$case" = stops-answering ]; then
  # While the updater waits for an answer, the window still shows the stage and stays drawn.
  wait_for_log "$case" "$(log_programming 11 | tail -n1)"
  sleep 1
  still_shown programming please-wait
fi
box=$(expect_box "Update Failed" "$code")
separate_box_from_window "$box"
shown=$(window_shows)
[[ $shown == "$stage please-wait "* ]] || fail "behind the box the window shows \"$shown\", not \"$stage please-wait\""
exit_ms=$(dismiss_box "$box")
expect_clean_exit

expect_same_file "$(flash_of "$case")" "$expected_flash" "the Korvel's flash"
if [ "$case" = refused-as-real ]; then
  [ ! -s "$(transfers_of "$case")" ] || fail "the refused Korvel was sent requests: $(head -n 3 "$(transfers_of "$case")")"
  grep -qxF "ERROR: not opening the Korvel: this test build carries the stand-in firmware and updates emulated Korvels only" \
    "$WINDOW_TEST_DIR/$case.err" || fail "the refusal is not in the log"
fi
echo "$case: \"Update Failed\" with $code behind \"$stage\"; the program ended $exit_ms ms after Return"
