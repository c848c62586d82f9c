#!/usr/bin/env bash
# An update that fails ends in the box "Update Failed" with the failure's text; behind it the
# status line still names the stage that failed, after OK the program ends by itself, and the
# Korvel's flash shows how far erasing and writing got. (Which failure gives which text and log
# lines is the emulated-device tests' business; this is what only the real program shows.)
# Usage: failure.sh CASE, one of the rows of failure-cases, which says what the case does and
# what it must show. Each Korvel starts with other firmware in its flash.
source "$(dirname "$0")/e2e.sh"

case=${1:?usage: failure.sh CASE}
IFS='|' read -r _ _ box stage flash waits_at options < <(failure_rows | awk -F'|' -v name="$case" '$1 == name') || true
[ -n "${box:-}" ] || fail "no case $case in $failure_cases"
[ "$image_blocks" -ge 11 ] || fail "these cases need an image of at least 11 blocks; it has $image_blocks"

# The options as a shell would split them (quotes, no expansion), with the image's numbers in.
too_few_pages=$(printf '%03d' $((image_pages - 1 < 32 ? image_pages - 1 : 32)))
emulate_options=()
while IFS= read -r option; do
  option=${option//\{last-block\}/$image_blocks}
  emulate_options+=("${option//\{too-few-pages\}/$too_few_pages}")
done < <(xargs -r printf '%s\n' <<<"$options")

# The Korvel's flash: the pages of a layout that names 2 KB pages from 0x08000000, else 64.
korvel_pages=$flash_pages
for ((i = 0; i + 1 < ${#emulate_options[@]}; i++)); do
  if [ "${emulate_options[i]}" = --layout ] \
    && [[ ${emulate_options[i + 1]} =~ ^@Internal\ Flash\ \ /0x08000000/0*([0-9]+)\*0002Kg$ ]]; then
    korvel_pages=${BASH_REMATCH[1]}
  fi
done

old="$WINDOW_TEST_DIR/old.flash"
expected_flash="$WINDOW_TEST_DIR/expected.flash"
make_old_firmware "$old"
make_expected_flash "$expected_flash" "$flash" "$old"
truncate -s $((korvel_pages * page_size)) "$expected_flash"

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
box_id=$(expect_box "Update Failed" "$box")
separate_box_from_window "$box_id"
shown=$(window_shows)
[[ $shown == "$stage please-wait "* ]] || fail "behind the box the window shows \"$shown\", not \"$stage please-wait\""
exit_ms=$(dismiss_box "$box_id")
expect_clean_exit

expect_same_file "$(flash_of "$case")" "$expected_flash" "the Korvel's flash"
if [ "$box" = refused ]; then
  [ ! -s "$(transfers_of "$case")" ] || fail "the refused Korvel was sent requests: $(head -n 3 "$(transfers_of "$case")")"
  grep -qxF "ERROR: not opening the Korvel: this test build carries the stand-in firmware and updates emulated Korvels only" \
    "$WINDOW_TEST_DIR/$case.err" || fail "the refusal is not in the log"
fi
echo "$case: \"Update Failed\" with $box behind \"$stage\"; the program ended $exit_ms ms after Return"
