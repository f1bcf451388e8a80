#!/usr/bin/env bash
# The figures of README.md's "Memory" section, measured again:
#   figures.sh BUILD   (a build of the default preset)
# 1. each broken program of tests/memory under --races explore: the first
#    failing schedule by dfs, by pct and by random (seeds 1 to 10, the
#    median and how many seeds found it), and whether its replay line fails
#    the same way with the same output ten times;
# 2. runs per second of the instrumented testTread under --memory sync,
#    atomics and races;
# 3. the time of a loop of plain and atomic accesses built plainly and
#    with vesk-explore-cc, outside the explorer, and its one run explored
#    under each --memory.
set -euo pipefail
build=$(cd "$1" && pwd)
explore=$build/tools/explore/vesk-explore
programs=$build/tools/explore/tests/memory
cc=$build/tools/explore/cc/vesk-explore-cc

firstFailing() {
  local line
  line=$("$@" 2>/dev/null | grep '^explored' || true)
  if [[ $line == *", 1 failing"* ]]; then
    line=${line#explored }
    echo "${line%% *}"
  else
    echo none
  fi
}

median() {
  local found=0 values=()
  for value in "$@"; do
    [[ $value == none ]] || { found=$((found + 1)); values+=("$value"); }
  done
  if ((found < 5)); then
    echo "none ($found/10 seeds)"
    return
  fi
  echo "$(printf '%s\n' "${values[@]}" | sort -n | sed -n 5p) ($found/10 seeds)"
}

echo "| program | dfs | pct | random | replay |"
for program in publish two_locks clear_pointer steal stack spin_wait; do
  options=(--races explore)
  [[ $program == steal ]] && options+=(--preemptions 3)
  [[ $program == stack ]] && options+=(--preemptions 1)
  dfs=$(firstFailing "$explore" "${options[@]}" -- "$programs/$program.1")
  for strategy in pct random; do
    results=()
    for seed in $(seq 1 10); do
      results+=("$(firstFailing "$explore" "${options[@]}" --strategy "$strategy" \
        --runs 10000 --seed "$seed" -- "$programs/$program.1")")
    done
    declare "$strategy=$(median "${results[@]}")"
  done
  replay=$("$explore" "${options[@]}" -- "$programs/$program.1" | tail -n 1 || true)
  same=0
  first=
  for _ in $(seq 1 10); do
    # shellcheck disable=SC2086 # the replay line's words hold no spaces
    output=$("$explore" ${replay#replay: vesk-explore } 2>/dev/null || true)
    [[ -z $first ]] && first=$output
    [[ $output == "$first" && $output == *"1 failing"* ]] && same=$((same + 1))
  done
  echo "| $program | $dfs | $pct | $random | $same/10 |"
done

echo
for memory in sync atomics races; do
  start=$(date +%s.%N)
  line=$("$explore" --memory "$memory" --preemptions 2 --spurious 1 \
    --check "$build/tests/app/vesk_turn_check" -- "$programs/testTread" |
    tail -n 1)
  end=$(date +%s.%N)
  runs=${line#explored }
  runs=${runs%% *}
  echo "testTread --memory $memory: $line; $(awk "BEGIN { printf \"%d\", $runs / ($end - $start) }") runs/s"
done

echo
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cat >"$scratch/loop.c" <<'PROGRAM'
#include <stdatomic.h>
#include <stdio.h>
static int data[1 << 16];
static atomic_int total;
int main(void) {
  long sum = 0;
  for (int round = 0; round < 2000; ++round) {
    for (int index = 0; index < (1 << 16); ++index) {
      data[index] += index;
      sum += data[index];
    }
    atomic_fetch_add(&total, 1);
  }
  printf("%ld %d\n", sum, atomic_load(&total));
  return 0;
}
PROGRAM
cc -O2 "$scratch/loop.c" -o "$scratch/plain"
"$cc" -O2 "$scratch/loop.c" -o "$scratch/instrumented"
for binary in plain instrumented; do
  start=$(date +%s.%N)
  "$scratch/$binary" >/dev/null
  end=$(date +%s.%N)
  echo "loop, $binary: $(awk "BEGIN { printf \"%.2f\", $end - $start }") s"
done
for memory in sync atomics races; do
  start=$(date +%s.%N)
  "$explore" --memory "$memory" --preemptions 0 -- "$scratch/instrumented" >/dev/null
  end=$(date +%s.%N)
  echo "loop, explored under --memory $memory: $(awk "BEGIN { printf \"%.2f\", $end - $start }") s"
done
