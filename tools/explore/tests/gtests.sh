#!/usr/bin/env bash
# Explores the tests of a GoogleTest program one at a time, each checked by
# expect.sh.
#
#   gtests.sh OUTCOME FILTER -- VESK_EXPLORE [OPTIONS...] -- PROGRAM [ARGS...]
#
# The tests are those that PROGRAM lists for --gtest_filter=FILTER; each of
# FILTER's positive patterns must select one at least, so that a test
# renamed away from the filter fails here instead of dropping out. Each is
# explored as `VESK_EXPLORE OPTIONS -- PROGRAM ARGS --gtest_filter=TEST` and
# must end with status 0 and OUTCOME, `complete` or `bounded`. Writes a line
# per test with its figures, then the totals; fails if any test failed.
set -uo pipefail

usage() {
  echo "gtests.sh: usage: gtests.sh OUTCOME FILTER -- VESK_EXPLORE [OPTIONS...] -- PROGRAM [ARGS...]" >&2
  exit 2
}

[[ $# -ge 5 && $3 == -- ]] || usage
outcome=$1 filter=$2
shift 3
explore=()
while [[ $# -gt 0 && $1 != -- ]]; do
  explore+=("$1")
  shift
done
[[ $# -ge 2 ]] || usage
shift
program=("$@")
expect=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/expect.sh

# The tests PROGRAM lists for one filter, one a line.
list() {
  local line suite=''
  "${program[@]}" --gtest_list_tests "--gtest_filter=$1" | while IFS= read -r line; do
    if [[ $line =~ ^([^\ ].*\.)$ ]]; then
      suite=${BASH_REMATCH[1]}
    elif [[ $line =~ ^\ \ ([^\ ]+) ]]; then
      echo "$suite${BASH_REMATCH[1]}"
    fi
  done
}

positive=${filter%%-*} negative=''
[[ $filter == *-* ]] && negative=-${filter#*-}
IFS=: read -r -a patterns <<<"$positive"
for pattern in "${patterns[@]}"; do
  if [[ -z $(list "$pattern$negative") ]]; then
    echo "FAILED: no test of ${program[0]} matches $pattern$negative"
    exit 1
  fi
done
mapfile -t tests < <(list "$filter")

failed=0 schedules=0
start=$(date +%s%N)
for test in "${tests[@]}"; do
  began=$(date +%s%N)
  if report=$(bash "$expect" 0 "$outcome" -- "${explore[@]}" -- "${program[@]}" \
    "--gtest_filter=$test"); then
    last=${report##*$'\n'}
    [[ $last =~ ^explored\ ([0-9]+)\ schedules ]] && schedules=$((schedules + BASH_REMATCH[1]))
    printf '%s: %s, %d ms\n' "$test" "$last" $((($(date +%s%N) - began) / 1000000))
  else
    echo "$test:"
    echo "$report"
    failed=$((failed + 1))
  fi
done
printf '%d tests, %d failed, %d schedules, %d ms\n' "${#tests[@]}" "$failed" \
  "$schedules" $((($(date +%s%N) - start) / 1000000))
((failed == 0))
