#!/usr/bin/env bash
# One update through the real program, as a row of a case table says: the final box, "Update
# Complete" or "Update Failed" with the failure's text; behind it the status line still names
# the stage it ended in, after OK the program ends by itself, and the Korvel's flash shows how
# far erasing and writing got. A failure that leaves the flash unchanged has sent no erase at
# all; a complete update has erased exactly the sectors of the Korvel's layout that hold the
# image, in order, and written every block. No row sends a mass erase, or more than a few
# clear-status and abort requests: the updater's bound on them, not its 30 s limit, ends a wait
# for dfuIDLE. (Which failure gives which text and log lines is the emulated-device tests'
# business; this is what only the real program shows.)
# Usage: update-case.sh TABLE CASE: TABLE is failure-cases or bootloader-cases, CASE one of its
# rows (failure-cases's head describes the columns). Each Korvel starts with other firmware in
# the whole of its flash, so that any stray erase or write shows.
source "$(dirname "$0")/e2e.sh"

usage="usage: update-case.sh TABLE CASE"
table=${1:?$usage}
case=${2:?$usage}
[ -f "$case_tables_dir/$table" ] || fail "no case table $table"
IFS='|' read -r _ _ box stage flash waits_at options < <(table_rows "$table" | awk -F'|' -v name="$case" '$1 == name') || true
[ -n "${box:-}" ] || fail "no case $case in $table"
[ "$image_blocks" -ge 11 ] || fail "these cases need an image of at least 11 blocks; it has $image_blocks"

# The options as a shell would split them (quotes, no expansion), with the image's numbers in.
too_few_pages=$(printf '%03d' $((image_pages - 1 < 32 ? image_pages - 1 : 32)))
one_page_short=$(printf '%03d' $((image_pages - 1)))
emulate_options=()
while IFS= read -r option; do
  option=${option//\{last-block\}/$image_blocks}
  option=${option//\{one-page-short\}/$one_page_short}
  emulate_options+=("${option//\{too-few-pages\}/$too_few_pages}")
done < <(xargs -r printf '%s\n' <<<"$options")

layout=$default_layout
for ((i = 0; i + 1 < ${#emulate_options[@]}; i++)); do
  if [ "${emulate_options[i]}" = --layout ]; then
    layout=${emulate_options[i + 1]}
  fi
done
sectors=$(korvel_sectors "$layout")

old="$WINDOW_TEST_DIR/old.flash"
expected_flash="$WINDOW_TEST_DIR/expected.flash"
make_old_firmware "$old" "$(sectors_size "$sectors")"
make_expected_flash "$expected_flash" "$flash" "$old" "$sectors"

updater_start "$case" --flash-in "$old" "${emulate_options[@]}"
expect_shown detected update-enabled
wait_for_log "$case" "found Korvel DFU interface"
click_update
if [[ $waits_at =~ ^block=([0-9]+)$ ]]; then
  # While the updater waits for an answer, the window still shows the stage and stays drawn.
  wait_for_log "$case" "$(log_programming "${BASH_REMATCH[1]}" | tail -n1)"
  sleep 1
  still_shown "$stage" please-wait
elif [ "$waits_at" != - ]; then
  fail "\"waits at\" is - or block=N, not \"$waits_at\""
fi
title="Update Failed"
if [ "$box" = complete ]; then
  title="Update Complete"
fi
final=$(final_box 60)
[ "${final% *}" = "$title" ] || fail "the box says \"${final% *}\", not \"$title\""
box_id=${final##* }
expect_box_look "$box_id" "$box"
separate_box_from_window "$box_id"
shown=$(window_shows)
[[ $shown == "$stage please-wait "* ]] || fail "behind the box the window shows \"$shown\", not \"$stage please-wait\""
exit_ms=$(dismiss_box "$box_id")
expect_clean_exit

expect_same_file "$(flash_of "$case")" "$expected_flash" "the Korvel's flash"
[ "$(mass_erases_sent "$case")" = 0 ] || fail "the Korvel was sent a mass erase"
idle_requests=$(idle_requests_sent "$case")
[ "$idle_requests" -le "$most_idle_requests" ] \
  || fail "the Korvel was sent $idle_requests clear-status and abort requests, more than $most_idle_requests"
erases=$(erases_sent "$case")
case $flash in
  unchanged)
    [ -z "$erases" ] || fail "the flash is unchanged, yet the Korvel took erases: $(head -n 3 <<<"$erases")"
    ;;
  image)
    expected_erases=$(image_sectors "$sectors" | while read -r offset _; do printf '0x%08x\n' $((flash_start + offset)); done)
    [ "$erases" = "$expected_erases" ] \
      || fail "the Korvel took the erases $(paste -sd' ' <<<"$erases"), not those of the sectors that hold the image:" \
        "$(paste -sd' ' <<<"$expected_erases")"
    blocks=$(blocks_sent "$case")
    [ "$blocks" = "$(image_block_count "$sectors")" ] || fail "the Korvel took $blocks blocks, not $(image_block_count "$sectors")"
    ;;
esac
if [ "$box" = refused ]; then
  [ ! -s "$(transfers_of "$case")" ] || fail "the refused Korvel was sent requests: $(head -n 3 "$(transfers_of "$case")")"
  grep -qxF "ERROR: not opening the Korvel: this test build carries the stand-in firmware and updates emulated Korvels only" \
    "$WINDOW_TEST_DIR/$case.err" || fail "the refusal is not in the log"
fi
outcome="\"$title\""
if [ "$box" != complete ]; then
  outcome+=" with $box"
fi
erase_count=$(grep -c . <<<"$erases" || true)
echo "$case: $outcome behind \"$stage\"; $erase_count erases${erases:+ from $(head -n1 <<<"$erases") to $(tail -n1 <<<"$erases")}," \
  "$(blocks_sent "$case") blocks, $idle_requests clear-status and abort requests; the program ended $exit_ms ms" \
  "after Return"
