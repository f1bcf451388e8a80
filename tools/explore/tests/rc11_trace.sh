#!/usr/bin/env bash
# A failure under --model rc11 names the loads that read no latest store
# and the stores that went before later ones; its replay with --trace marks
# the same loads, each on its atomic_load line with the store it read, and
# the same stores, each on its atomic_store line.
#
#   rc11_trace.sh VESK_EXPLORE [OPTIONS...] -- PROGRAM
set -uo pipefail
explore=$1
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

"$explore" --model rc11 "$@" >"$scratch/out" 2>/dev/null
[[ $? -eq 1 ]] || { fail "no failure"; cat "$scratch/out"; exit 1; }
failure=$(grep '^failure: ' "$scratch/out")
echo "$failure"
named=$( (grep -o 'step [0-9]* read [^,;]*, [0-9]* newer' <<<"$failure" |
  sed -E 's/^step ([0-9]+) read .*, ([0-9]+) newer$/\1 \2/'
  grep -o "step [0-9]*'s store went before [0-9]* later" <<<"$failure" |
    sed -E 's/^step ([0-9]+).* ([0-9]+) later$/\1 \2/') | sort)
[[ -n $named ]] || fail "the failure line names no load that read an older store, no store that went before a later one"
replay=$(grep '^replay: ' "$scratch/out" | sed 's/^replay: //')
[[ $replay == *" --model rc11 "* ]] || fail "the replay line has no --model rc11"
bash -c "${replay/ --replay / --trace --replay }" >/dev/null 2>"$scratch/trace"
marked=$( (grep -E '^trace: [0-9]+ thread [0-9]+ atomic_(load|rmw) .* read .*not the latest' "$scratch/trace" |
  sed -E 's/^trace: ([0-9]+) .*not the latest \(([0-9]+) newer\).*/\1 \2/'
  grep -E '^trace: [0-9]+ thread [0-9]+ atomic_store .* went before [0-9]+ later store' "$scratch/trace" |
    sed -E 's/^trace: ([0-9]+) .* went before ([0-9]+) later.*/\1 \2/') | sort)
[[ $marked == "$named" ]] || fail "the trace marks '$marked', the failure line names '$named'"
grep -qE '^trace: [0-9]+ thread [0-9]+ atomic_load .* read (step [0-9]+ \(thread [0-9]+\)|the initial value) = -?[0-9]+' "$scratch/trace" ||
  fail "no atomic_load line says which store it read"
exit "$failed"
