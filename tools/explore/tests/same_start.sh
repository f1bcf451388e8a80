#!/usr/bin/env bash
# vesk-explore's --check for FreshState: the run's first line, its starting
# state, must be that of the first run, kept in FIRST. A second line, the
# run's process id, is appended to PIDS.
#
#   same_start.sh FIRST PIDS
set -euo pipefail

first=$1 pids=$2
start='' pid=''
IFS= read -r start || true
IFS= read -r pid || true
cat >/dev/null
if [[ -z $start ]]; then
  echo "same_start.sh: the run wrote no starting state" >&2
  exit 1
fi
[[ -z $pid ]] || echo "$pid" >>"$pids"
if [[ ! -e $first ]]; then
  echo "$start" >"$first"
  exit 0
fi
seen=$(<"$first")
if [[ $start != "$seen" ]]; then
  echo "same_start.sh: the first run started with: $seen" >&2
  echo "same_start.sh: this run started with:      $start" >&2
  exit 1
fi
