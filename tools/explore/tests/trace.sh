#!/usr/bin/env bash
# --trace: a replay's steps on standard error, one line each, numbered from
# 0, with the call's site as file:line from the debug information, or as
# module+offset without it, and a result other than 0 by its errno name (a
# failed trylock, a timed wait that timed out); standard output as without
# --trace.
#
#   trace.sh VESK_EXPLORE TRACE_WITH_DEBUG TRACE_WITHOUT Trace.c
set -uo pipefail
explore=$1 debug=$2 plain=$3 source=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

"$explore" --replay default --trace -- "$debug" >"$scratch/out" 2>"$scratch/err"
[[ $? -eq 0 ]] || fail "exit status not 0"
"$explore" --replay default -- "$debug" >"$scratch/plain.out" 2>/dev/null
cmp -s "$scratch/out" "$scratch/plain.out" || fail "--trace changed standard output"
cat "$scratch/err"

lineOf() { grep -n -F -m 1 "$1" "$source" | cut -d: -f1; }
name=$(basename "$source")
expected=(
  "thread 0 mutex_lock 0x[0-9a-f]+ at $name:$(lineOf 'pthread_mutex_lock(&lock)')"
  "thread 0 create at $name:$(lineOf 'pthread_create(')"
  "thread 0 join 0x[0-9a-f]+ at $name:$(lineOf 'pthread_join(')"
  "thread 1 start"
  "thread 1 mutex_trylock 0x[0-9a-f]+ = EBUSY at $name:$(lineOf 'pthread_mutex_trylock(')"
  "thread 1 cond_wake 0x[0-9a-f]+ = ETIMEDOUT at $name:$(lineOf 'pthread_cond_timedwait(')"
  "thread 1 sem_post 0x[0-9a-f]+ at $name:$(lineOf 'sem_post(')"
  "thread 0 sem_wait 0x[0-9a-f]+ at $name:$(lineOf 'sem_wait(')"
  "thread 0 mutex_unlock 0x[0-9a-f]+ at $name:$(lineOf 'pthread_mutex_unlock(&lock)')"
)
for pattern in "${expected[@]}"; do
  grep -Eq "^trace: [0-9]+ $pattern\$" "$scratch/err" || fail "no line: $pattern"
done
numbers=$(sed -n 's/^trace: \([0-9]*\) .*/\1/p' "$scratch/err" | tr '\n' ' ')
count=$(grep -c '^trace: ' "$scratch/err")
[[ $numbers == "$(seq -s ' ' 0 $((count - 1))) " ]] || fail "steps not numbered 0, 1, ...: $numbers"

"$explore" --replay default --trace -- "$plain" >/dev/null 2>"$scratch/plain.err"
plainName=$(basename "$plain")
grep -Eq "^trace: [0-9]+ thread 0 create at $plainName\+0x[0-9a-f]+\$" "$scratch/plain.err" ||
  fail "without debug information, no site as module+offset: $(head -n 3 "$scratch/plain.err")"
exit "$failed"
