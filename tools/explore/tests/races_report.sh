#!/usr/bin/env bash
# --races report: the exploration goes on after a race, lists each pair of
# racing sites once, each with a replay line that reports it again, and
# ends with the count and status 1; a program without races ends as usual.
#
#   races_report.sh VESK_EXPLORE RACY RACE_FREE COUNT
set -uo pipefail
explore=$1 racy=$2 free=$3 count=$4
failed=0
fail() { echo "FAILED: $*"; failed=1; }

out=$("$explore" --races report -- "$racy")
status=$?
echo "$out"
[[ $status -eq 1 ]] || fail "exit status $status, expected 1"
last=$(tail -n 1 <<<"$out")
[[ $last =~ ^explored\ [0-9]+\ schedules,\ $count\ data\ races\ \(complete\ within\ bounds\)$ ]] ||
  fail "last line is not the count of $count races: $last"
races=$(grep -c '^data-race: ' <<<"$out")
[[ $races -eq $count ]] || fail "$races races listed, expected $count"
while IFS= read -r race; do
  replay=$(grep -A 1 -F -x -- "$race" <<<"$out" | tail -n 1)
  [[ $replay == "replay: "* ]] || { fail "no replay line after: $race"; continue; }
  again=$(cd / && eval "${replay#replay: }")
  [[ $? -eq 1 ]] || fail "the replay does not end with status 1: $replay"
  grep -q -F -x -- "$race" <<<"$again" || fail "the replay does not report: $race"
done < <(grep '^data-race: ' <<<"$out")

out=$("$explore" --races report -- "$free")
status=$?
[[ $status -eq 0 && $(tail -n 1 <<<"$out") == *", 0 failing (complete within bounds)" ]] ||
  fail "the race-free twin: status $status, $(tail -n 1 <<<"$out")"
exit "$failed"
