#!/usr/bin/env bash
# Every stream and descriptor call of StreamCalls.c is one step of the kind
# its line names (`// step: KIND`), at that line, and no other call there
# is a step of those kinds. A site in a header's fortified wrapper counts
# as the line it is inlined in.
#
#   stream_calls.sh VESK_EXPLORE STREAM_CALLS StreamCalls.c
set -uo pipefail
explore=$1 program=$2 source=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

"$explore" --replay default --trace -- "$program" >/dev/null 2>"$scratch/err"
[[ $? -eq 0 ]] || fail "exit status not 0: $(tail -n 3 "$scratch/err")"
name=$(basename "$source")
grep -E '^trace: [0-9]+ thread 0 (input|output|seek|close) ' "$scratch/err" |
  sed -E -e 's/^trace: [0-9]+ thread 0 ([a-z]+) 0x[0-9a-f]+ at /\1 /' \
    -e 's/ [^ ]+ \(inlined in ([^)]+)\)$/ \1/' | sort >"$scratch/steps"
grep -n '// step: ' "$source" | sed -E "s/^([0-9]+):.*\/\/ step: ([a-z]+).*/\2 $name:\1/" |
  sort >"$scratch/expected"
[[ -s $scratch/expected ]] || fail "no marked lines in $source"
if ! cmp -s "$scratch/steps" "$scratch/expected"; then
  fail "steps differ from the marked lines (< trace, > source):"
  diff "$scratch/steps" "$scratch/expected"
fi
echo "$(wc -l <"$scratch/expected") marked calls"
exit "$failed"
