#!/usr/bin/env bash
# Explores FreshState KIND, one process serving the runs (MODE reuse) or a
# process per run (MODE fresh), and checks that every run started as the
# first did: no run fails, and more than one ran. For KIND `pid`, also that
# the runs took one process (reuse) or as many as there were runs (fresh).
# OPTIONS go to vesk-explore.
#
#   fresh_state.sh MODE VESK_EXPLORE PROGRAM KIND [OPTIONS...]
set -euo pipefail

if [[ $# -lt 4 || ($1 != reuse && $1 != fresh) ]]; then
  echo "fresh_state.sh: usage: fresh_state.sh reuse|fresh VESK_EXPLORE PROGRAM KIND [OPTIONS...]" >&2
  exit 2
fi
mode=$1 explore=$2 program=$3 kind=$4
shift 4
options=("$@")
[[ $mode == reuse ]] || options+=(--fresh-process)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAILED: $*"
  echo "---- standard output (last 20 lines)"
  tail -n 20 "$scratch/out"
  echo "---- standard error (last 20 lines)"
  tail -n 20 "$scratch/err"
  exit 1
}

check="bash $(printf %q "$(dirname "$0")/same_start.sh") $(printf %q "$scratch/first") $(printf %q "$scratch/pids")"
command=("$explore" "${options[@]}" --timeout 10 --check "$check" -- "$program" "$kind")
echo "running: ${command[*]}"
rc=0
"${command[@]}" >"$scratch/out" 2>"$scratch/err" </dev/null || rc=$?
((rc == 0)) || fail "exit status $rc, expected 0"
last=$(tail -n 1 "$scratch/out")
[[ $last =~ ^explored\ [0-9]+\ schedules,\ 0\ failing\ \((complete\ within\ bounds|bounded\ by\ --runs)\)$ ]] ||
  fail "last line is not a success: $last"
first=$(head -n 1 "$scratch/out")
[[ $first =~ ^runs\ ([0-9]+), ]] || fail "first line does not count the runs: $first"
runs=${BASH_REMATCH[1]}
((runs > 1)) || fail "$runs run: nothing to compare"
echo "$first"
echo "$last"

if [[ $kind == pid ]]; then
  [[ -e $scratch/pids ]] || fail "the check saw no process id"
  pids=$(sort -u "$scratch/pids" | wc -l)
  expected=1
  [[ $mode == reuse ]] || expected=$runs
  ((pids == expected)) || fail "$pids processes served $runs runs, expected $expected"
  echo "$pids processes served $runs runs"
fi
