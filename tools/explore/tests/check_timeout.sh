#!/usr/bin/env bash
# A --check that never ends: past --timeout vesk-explore kills it and what
# it started (its process group), and stops with status 2 naming it.
#
#   check_timeout.sh VESK_EXPLORE PROGRAM [ARGS...]
set -uo pipefail
explore=$1
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

bash "$(dirname "$0")/expect.sh" --within 3 --after-check \
  --message "the check did not end within 1 s (--timeout): " 2 usage \
  -- "$explore" --timeout 1 --check "echo \$\$ >$scratch/group; sleep 30 & wait" \
  -- "$@" || exit 1
group=$(cat "$scratch/group")
# The processes of the group that are not yet gone (zombies are: they wait
# only to be reaped).
living() {
  local stat fields
  for stat in /proc/[0-9]*/stat; do
    fields=$(cat "$stat" 2>/dev/null) || continue
    read -r -a fields <<<"${fields##*) }"
    [[ ${fields[2]} == "$group" && ${fields[0]} != Z ]] && echo "${stat#/proc/}"
  done
}
for ((look = 0; look < 50; ++look)); do
  [[ -z $(living) ]] && break
  sleep 0.1
done
if [[ -n $(living) ]]; then
  kill -KILL -- "-$group"
  echo "FAILED: the check's process group $group was left running"
  exit 1
fi
echo "the check's process group $group is gone"
