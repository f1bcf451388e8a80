#!/usr/bin/env bash
# Measures the reduction table of tools/explore/README.md: for each program
# and bound, the schedules dfs runs without reduction, the runs and the
# distinct traces with it, and the time with it, all with --jobs 2 on the
# processors the script is given (run it under `taskset -c 0,1`).
#
#   tools/explore/tests/reduction_figures.sh [BUILD_DIR]   (default build/default)
#
# An exploration is stopped after 60 s ("more than N in 60 s").
# Takes about ten minutes; prints a Markdown table on standard output.
set -euo pipefail

build=${1:-build/default}
explore=$build/tools/explore/vesk-explore
tests=$build/tools/explore/tests
turnCheck=$build/tests/app/vesk_turn_check
testTread=$build/app/testTread
limit=60
for file in "$explore" "$turnCheck" "$testTread" "$tests/memory/LockShapes" \
  "$tests/memory/BoundedBuffer" "$tests/memory/testTread"; do
  [[ -x $file ]] || { echo "reduction_figures.sh: $file is missing; build $build first" >&2; exit 2; }
done

# `explored N schedules, ...` and `runs R, distinct traces D, ...` of one
# command line, and its time; "more than N in 60 s" when it was stopped.
explored() {
  local out status started ended
  started=$(date +%s.%N)
  local progress
  progress=$(mktemp)
  out=$(timeout -s INT "$limit" "$explore" --jobs 2 "$@" 2>"$progress") && status=0 || status=$?
  ended=$(date +%s.%N)
  local last runs
  last=$(grep '^explored ' <<<"$out" | tail -n 1 || true)
  runs=$(grep '^runs ' <<<"$out" | tail -n 1 || true)
  if [[ $status -gt 1 || -z $last ]]; then
    # The progress line, rewritten in place: its last figure.
    echo "more than $(tr '\r' '\n' <"$progress" | grep -o '^explored [0-9]*' | tail -n 1 | cut -d' ' -f2) in $limit s"
    rm -f "$progress"
    return
  fi
  rm -f "$progress"
  local schedules traces failing
  schedules=$(sed -E 's/^explored ([0-9]+) schedules.*/\1/' <<<"$last")
  traces=$(sed -E 's/^runs [0-9]+, distinct traces ([0-9]+),.*/\1/' <<<"$runs")
  failing=$(sed -E 's/^explored [0-9]+ schedules, ([0-9]+) failing.*/\1/' <<<"$last")
  printf '%s|%s|%s|%s s\n' "$schedules" "$traces" "$failing" \
    "$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.1f", b - a }')"
}

row() {
  local name=$1 bound=$2
  shift 2
  local without with
  without=$(explored --reduction none "$@")
  with=$(explored "$@")
  local noneSchedules="${without%%|*}"
  IFS='|' read -r runs traces failing time <<<"$with"
  local found=""
  [[ $failing == 1 ]] && found=" (first failure)"
  echo "| $name | $bound | $noneSchedules | $runs$found | $traces | $time |"
}

echo "| program | bound | schedules without reduction | runs with reduction | distinct traces | time with reduction |"
echo "|---|---|--:|--:|--:|--:|"
for shape in "2 1" "2 2" "3 1" "4 1" "3 2" "4 2"; do
  read -r threads locks <<<"$shape"
  row "LockShapes $threads threads x $locks locks, instrumented" "\`all\`" \
    --preemptions all -- "$tests/memory/LockShapes" $shape
done
for shape in "2 1" "2 2" "3 1" "4 1" "4 2"; do
  read -r threads locks <<<"$shape"
  row "LockShapes $threads x $locks, not instrumented" "\`all\`" \
    --preemptions all -- "$tests/vesk_explore_lock_shapes" $shape
done
for shape in "2 1" "2 2" "3 1" "4 1"; do
  read -r threads locks <<<"$shape"
  row "LockShapes $threads x $locks, not instrumented, \`--unseen-code interleave\`" \
    "\`all\`" --preemptions all --unseen-code interleave \
    -- "$tests/vesk_explore_lock_shapes" $shape
done
row "LockShapes 4 x 2, a lock each, not instrumented" "\`all\`" \
  --preemptions all -- "$tests/vesk_explore_lock_shapes" 4 2 disjoint
for bound in 0 2 all; do
  row "BoundedBuffer 2 producers, 2 consumers, 1 item each, 1 place, instrumented" \
    "\`--preemptions $bound\`" --preemptions "$bound" \
    -- "$tests/memory/BoundedBuffer" 2 2 1 1
  row "the same, not instrumented" "\`--preemptions $bound\`" \
    --preemptions "$bound" -- "$tests/vesk_explore_bounded_buffer" 2 2 1 1
done
for bound in 2 3; do
  row "testTread, \`--check vesk_turn_check\`" \
    "\`--preemptions $bound --spurious 1\`" --preemptions "$bound" \
    --spurious 1 --check "$turnCheck" -- "$testTread"
done
for fault in if_for_while notify_left_out flag_after_unlock notify_then_let_go; do
  program=$tests/vesk_explore_$fault
  [[ $fault == if_for_while ]] && program=$build/tests/app/vesk_planted_fault
  # The flag after the unlock is a data race: found with the points after
  # releases only.
  unseen=()
  [[ $fault == flag_after_unlock ]] && unseen=(--unseen-code interleave)
  row "testTread planted: $fault${unseen:+, \`--unseen-code interleave\`}" \
    "\`--preemptions 2 --spurious 1\`" --preemptions 2 --spurious 1 \
    "${unseen[@]}" --check "$turnCheck" -- "$program"
done
row "lock_order_opposite" "\`--preemptions 2\`" --preemptions 2 \
  -- "$tests/vesk_explore_lock_order_opposite"
