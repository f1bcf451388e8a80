#!/usr/bin/env bash
# Model-checks the turn-taking protocol (model/turns.pml) with spin. The
# program's own protocol and the harmless variants must pass every check;
# every planted fault must yield a counterexample. Prints one line per pan
# run and fails if any expectation is not met. Needs spin and gcc
# (.ci/install installs them).
set -euo pipefail

model_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if ! command -v spin >/dev/null 2>&1; then
  echo "check.sh: spin not found (Debian package spin; .ci/install installs it)" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$model_dir/turns.pml" "$work/"
cd "$work"

start=$SECONDS
unmet=0

# Runs one check of one variant and prints its summary line; sets `errors`.
#   safety:   assertions (alternation, mutual exclusion, final state) and
#             invalid end states (deadlock)
#   liveness: <> (done1 && done2) under weak fairness
run_pan() {
  local variant=$1 check=$2
  local defines=()
  if [[ $variant != program ]]; then
    defines=("-D$variant")
  fi
  spin -a "${defines[@]}" turns.pml >spin.log || {
    cat spin.log >&2
    exit 1
  }
  case $check in
    safety)
      gcc -w -DSAFETY -DNOCLAIM -o pan pan.c
      ./pan -m100000 -w20 >pan.log
      ;;
    liveness)
      gcc -w -DNFAIR=3 -o pan pan.c
      ./pan -a -f -m100000 -w20 >pan.log
      ;;
  esac
  if grep -q 'max search depth too small' pan.log; then
    echo "check.sh: $variant $check: search depth too small, result incomplete" >&2
    exit 1
  fi
  local states finding
  errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' pan.log)
  states=$(awk '/states, stored/ { print $1 }' pan.log)
  finding=$(sed -n '/^pan:1: /{s///p;q;}' pan.log)
  printf '%-20s %-8s states stored %6s  errors %s  %s\n' \
    "$variant" "$check" "$states" "$errors" "${finding:-}"
}

expect_pass() {
  local variant=$1 check
  for check in safety liveness; do
    run_pan "$variant" "$check"
    if [[ $errors != 0 ]]; then
      echo "check.sh: $variant should pass $check" >&2
      unmet=1
    fi
  done
}

expect_caught() {
  local variant=$1 check caught=0
  for check in safety liveness; do
    run_pan "$variant" "$check"
    if [[ $errors != 0 ]]; then
      caught=1
    fi
  done
  if [[ $caught == 0 ]]; then
    echo "check.sh: fault $variant was NOT caught" >&2
    unmet=1
  fi
}

expect_pass program
expect_pass NOTIFY_BEFORE_FLAG
expect_pass NOTIFY_ALL
expect_caught FAULT_IF
expect_caught FAULT_NO_NOTIFY
expect_caught FAULT_NOTIFY_EARLY
expect_caught FAULT_FLAG_UNLOCKED

echo "check.sh: $((SECONDS - start)) s"
if [[ $unmet != 0 ]]; then
  echo "check.sh: FAILED" >&2
  exit 1
fi
echo "check.sh: all expectations met"
