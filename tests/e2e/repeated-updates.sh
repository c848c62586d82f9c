#!/usr/bin/env bash
# The program ends by itself after the final box of a successful update, about one poll
# interval (100 ms) after the user's Return, every time. Usage: repeated-updates.sh [RUNS]
source "$(dirname "$0")/e2e.sh"
runs=${1:-10}

make_flash "$WINDOW_TEST_DIR/expected.flash" "$image_pages" "$image_size"
exits=()
updates=()
for run in $(seq "$runs"); do
  updater_start "run$run"
  expect_shown detected update-enabled
  clicked=$(now_ms)
  click_update
  box=$(box_titled "Update Complete")
  updates+=($(($(now_ms) - clicked)))
  expect_box_look "$box" complete
  exits+=("$(dismiss_box "$box")")
  expect_clean_exit
  expect_same_file "$(flash_of "run$run")" "$WINDOW_TEST_DIR/expected.flash" "run $run: the Korvel's flash"
done
echo "$runs updates; from the click to the box (ms): ${updates[*]}"
echo "the program ended these many ms after Return: ${exits[*]}"
