#!/usr/bin/env bash
# Measures what one run of vesk-explore costs (tools/explore/README.md,
# Figures): runs per second of `--strategy random --runs RUNS` for a
# program that returns at once (`empty`), for LockShapes, whose main
# thread starts 2 (`three`) or 3 (`four`) threads that each take one shared
# mutex once, and for testTread, whose runs are mostly writes to standard
# output, with --jobs 1 and 2, the builds taken in turn, ROUNDS times;
# prints a Markdown table of the range and, in brackets, the median.
#
#   tools/explore/tests/run_cost.sh ROUNDS RUNS BUILD_DIR...
#
# Each BUILD_DIR is a build of the default preset (or a copy of its
# tools/explore with vesk-explore, the runtime and tests/): its own runtime
# is preloaded. Pin it to the cores to measure on (taskset -c 0,1 ...).
set -euo pipefail

[[ $# -ge 3 ]] || { echo "usage: run_cost.sh ROUNDS RUNS BUILD_DIR..." >&2; exit 2; }
rounds=$1
runs=$2
shift 2
builds=("$@")
tests=tools/explore/tests
programs=("empty|$tests/vesk_explore_empty" "three|$tests/vesk_explore_lock_shapes 2 1"
  "four|$tests/vesk_explore_lock_shapes 3 1" "testTread|app/testTread")
for build in "${builds[@]}"; do
  [[ -x $build/tools/explore/vesk-explore ]] || { echo "run_cost.sh: build $build first" >&2; exit 2; }
done

declare -A rates
for ((round = 0; round < rounds; ++round)); do
  for program in "${programs[@]}"; do
    for jobs in 1 2; do
      for build in "${builds[@]}"; do
        explore=$build/tools/explore
        read -r -a command <<<"${program#*|}"
        start=$(date +%s.%N)
        VESK_EXPLORE_RUNTIME=$explore/libvesk_explore_runtime.so \
          "$explore/vesk-explore" --jobs "$jobs" --strategy random --runs "$runs" \
          -- "$build/${command[0]}" "${command[@]:1}" >/dev/null 2>&1
        end=$(date +%s.%N)
        rates["$build|${program%%|*}|$jobs"]+="$(awk -v r="$runs" -v s="$start" -v e="$end" 'BEGIN { printf "%d ", r / (e - s) }')"
      done
    done
  done
done

printf '| program | jobs |'
printf ' %s |' "${builds[@]}"
printf '\n|---|--:|'
printf -- '--:|%.0s' "${builds[@]}"
printf '\n'
for program in "${programs[@]}"; do
  for jobs in 1 2; do
    printf '| %s | %s |' "${program%%|*}" "$jobs"
    for build in "${builds[@]}"; do
      printf ' %s |' "$(tr ' ' '\n' <<<"${rates["$build|${program%%|*}|$jobs"]}" | sort -n | awk 'NF { v[n++] = $1 } END { printf "%d–%d (%d)", v[0], v[n - 1], v[int(n / 2)] }')"
    done
    printf '\n'
  done
done
