#!/usr/bin/env bash
# Explores fork_child with `stay`: in every run the child stays after the
# parent has gone. Once vesk-explore has ended, none of them is left.
#
#   no_orphan.sh VESK_EXPLORE FORK_CHILD
set -uo pipefail
explore=$1 program=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
bash "$(dirname "$0")/../expect.sh" 0 complete -- "$explore" --preemptions 1 \
  -- "$program" "$scratch/pids" stay || exit 1
[[ -s $scratch/pids ]] || { echo "FAILED: no child wrote its pid"; exit 1; }
gone() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)
  [[ -z $state || $state == Z ]]
}
while read -r pid; do
  # SIGKILL reaches the child at once, its end may take a moment: 2 s.
  for ((tries = 0; tries < 20; ++tries)); do
    gone "$pid" && continue 2
    sleep 0.1
  done
  echo "FAILED: child $pid outlived vesk-explore"
  exit 1
done <"$scratch/pids"
echo "$(wc -l <"$scratch/pids") children, none left"
