#!/usr/bin/env bash
# scripts/timings against a fixture: a phases file with known times and ninja logs whose records
# fall inside and outside the phases. What it must get right: only the last record of an output
# counts (a folder built again by a later phase counts there, not in both), an edge with two
# outputs is one step, a missing or empty log shows "-", a phase not yet ended shows "running"
# and leaves the total's end alone, and the slowest steps are the ten longest in order. Then
# the commands themselves: phases begun and ended by parallel jobs are all recorded, and a
# phase ended without a beginning or begun twice is refused.
set -euo pipefail
timings="$(cd "$(dirname "$0")/../.." && pwd)/scripts/timings"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Times in the fixture are seconds after a moment in 2023, written as offsets from it.
readonly base=1700000000
at() {
  echo "$((base + ${1%.*})).${1#*.}"
}

# A ninja log record: START_MS END_MS STAMP OUTPUT HASH, STAMP in whole seconds after the base
# (ninja 1.10 and later write it in nanoseconds).
record() {
  printf "%s\t%s\t%s000000000\t%s\t%s\n" "$1" "$2" "$((base + $3))" "$4" "$5"
}

mkdir b1 empty
: >empty/.ninja_log
{
  echo "# ninja log v5"
  record 0 2000 1020 a.o h1
  record 0 4000 1030 b.o h2
  record 100 1100 1040 gen.h h3
  record 100 1100 1040 gen.cpp h3
  # The rebuild, 1100 to 1150: a.o again, and ten steps of 1.1 to 2.0 s.
  record 0 500 1120 a.o h1
  for i in 1 2 3 4 5 6 7 8 9 10; do
    record 0 $((1000 + i * 100)) 1130 "c$i.o" "hc$i"
  done
} >b1/.ninja_log
tab=$'\t'
cat >phases.tsv <<EOF
begin${tab}packages${tab}$(at 1000.0)
begin${tab}build${tab}$(at 1010.0)${tab}$work/b1${tab}$work/missing
end${tab}packages${tab}$(at 1010.5)
begin${tab}suite${tab}$(at 1012.0)${tab}$work/empty
begin${tab}rebuild${tab}$(at 1100.0)${tab}$work/b1
end${tab}build${tab}$(at 1090.0)
begin${tab}open${tab}$(at 1180.0)
end${tab}rebuild${tab}$(at 1150.0)
end${tab}suite${tab}$(at 1200.5)
EOF

cat >expected <<'EOF'
phase       wall s   start s  compile s  steps
packages      10.5       0.0          -      -
build         80.0      10.0        5.0      2
suite        188.5      12.0          -      -
rebuild       50.0     100.0       16.0     11
open       running     180.0          -      -
total        200.5                 21.0     13

slowest steps:
   seconds  build folder  output
       4.0  b1  b.o
       2.0  b1  c10.o
       1.9  b1  c9.o
       1.8  b1  c8.o
       1.7  b1  c7.o
       1.6  b1  c6.o
       1.5  b1  c5.o
       1.4  b1  c4.o
       1.3  b1  c3.o
       1.2  b1  c2.o
EOF
"$timings" phases.tsv >actual || fail "the report of the fixture failed"
diff -u expected actual || fail "the report of the fixture differs (above)"

# Parallel jobs: every begin and end is recorded, and the report pairs them.
export KORVEL_TIMINGS_FILE=$work/live/phases.tsv
for i in $(seq 12); do
  ("$timings" begin "job $i" "$work/b$i" && "$timings" end "job $i") &
done
wait
[ "$(grep -c $'^begin\tjob [0-9]*\t[0-9.]*\t/' "$KORVEL_TIMINGS_FILE")" = 12 ] \
  || fail "not every begin of the parallel jobs was recorded whole: $(cat "$KORVEL_TIMINGS_FILE")"
[ "$(grep -c $'^end\tjob [0-9]*\t[0-9.]*$' "$KORVEL_TIMINGS_FILE")" = 12 ] \
  || fail "not every end of the parallel jobs was recorded whole: $(cat "$KORVEL_TIMINGS_FILE")"
[ "$("$timings" | grep -c '^job ')" = 12 ] || fail "the report does not show the twelve jobs: $("$timings")"

# Refusals, with their exit status.
expect_refused() {
  local want=$1 status=0
  shift
  "$timings" "$@" 2>/dev/null || status=$?
  [ "$status" = "$want" ] || fail "scripts/timings $* exited with $status, not $want"
}
expect_refused 1 end "never begun"
"$timings" begin twice
expect_refused 1 begin twice
"$timings" end twice
expect_refused 1 end twice
expect_refused 2 begin "tab${tab}inside"
echo "timings: the fixture's table, parallel jobs and refusals as expected"
