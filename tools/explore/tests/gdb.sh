#!/usr/bin/env bash
# --gdb: a failure's replay line with --gdb before its `--` runs the replay
# under gdb, which reads its commands from standard input, stopped where the
# run fails: the backtrace names the failing line of a deadlock, a data race
# and an assertion. --stop-at stops at a step as --trace numbers it, and the
# schedule holds on: continued, the run stops again at its deadlock. Then
# the run goes on to its end and fails as the replay does, however long gdb
# took.
#
#   gdb.sh VESK_EXPLORE DEADLOCK PUBLISH PASSING deadlock.c publish.c
#
# DEADLOCK and PUBLISH are the broken fixtures, built with debug information
# (PUBLISH with vesk-explore-cc); PASSING is a program that does not fail.
set -uo pipefail
explore=$1 deadlock=$2 publish=$3 passing=$4 deadlockSource=$5 publishSource=$6
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }
# A frame's place, on the frame's line or, wrapped, on the next.
frame='(^#[0-9]+ .* |^ +)at [^ ]*'
lineOf() { grep -n -F -m 1 "$2" "$1" | cut -d: -f1; }

# debugged NAME COMMANDS LOCATION -- VESK_EXPLORE OPTIONS... -- PROGRAM:
# finds the failure, runs its replay line with --gdb, COMMANDS on gdb's
# input, and checks that gdb's backtrace names LOCATION.
debugged() {
  local name=$1 commands=$2 location=$3
  shift 4
  timeout 60 "$@" >"$scratch/$name.found" 2>/dev/null
  local failure replay
  failure=$(grep '^failure: ' "$scratch/$name.found")
  replay=$(grep '^replay: ' "$scratch/$name.found")
  if [[ -z $replay ]]; then
    fail "$name: no failure found: $(tail -n 1 "$scratch/$name.found")"
    return
  fi
  replay=${replay#replay: }
  (cd / && printf '%b' "$commands" |
    timeout 60 bash -c "${replay/ -- / --gdb -- }") \
    >"$scratch/$name.out" 2>"$scratch/$name.err"
  local status=$?
  grep -Eq "$frame/$location\$" "$scratch/$name.out" ||
    fail "$name: no frame at $location: $(grep -A 1 '^#' "$scratch/$name.out")"
  [[ $status -eq 1 ]] || fail "$name: status $status: $(cat "$scratch/$name.err")"
  [[ $(grep '^failure: ' "$scratch/$name.out") == "$failure" ]] ||
    fail "$name: the run did not go on to the same failure"
  grep -q '^vesk-explore: gdb attaches to the run' "$scratch/$name.err" ||
    fail "$name: no line on gdb: $(cat "$scratch/$name.err")"
}

deadlockName=$(basename "$deadlockSource")
publishName=$(basename "$publishSource")
workerLock=$(grep -n 'pthread_mutex_lock(&mutex)' "$deadlockSource" | head -n 1 | cut -d: -f1)
# gdb takes longer than --timeout: neither the run's watchdog nor
# vesk-explore ends the run under it.
debugged deadlock 'shell sleep 2\nbt\n' "$deadlockName:$workerLock" \
  -- "$explore" --timeout 1 -- "$deadlock"
grep -Eq '^Thread 2 .* hit Breakpoint 1, .* veskExploreStop' "$scratch/deadlock.out" ||
  fail "deadlock: not stopped in the worker, gdb's thread 2"
debugged data-race 'bt\n' "$publishName:$(lineOf "$publishSource" 'a = 1;')" \
  -- "$explore" -- "$publish"
debugged assertion 'bt\n' "$publishName:$(lineOf "$publishSource" 'assert(')" \
  -- "$explore" --races explore -- "$publish"
grep -q 'received signal SIGABRT' "$scratch/assertion.out" ||
  fail "assertion: gdb saw no SIGABRT"

# --stop-at the step that creates the worker, as --trace numbers it; then
# on, under the same schedule, to the deadlock.
"$explore" --replay default --trace -- "$deadlock" >/dev/null 2>"$scratch/trace"
create=$(sed -n "s/^trace: \([0-9]*\) thread 0 create at $deadlockName:\([0-9]*\)\$/\1 \2/p" "$scratch/trace")
read -r step line <<<"$create"
if [[ -z $create ]]; then
  fail "no create step in the trace: $(cat "$scratch/trace")"
else
  printf 'bt\ncontinue\nbt\n' | timeout 60 "$explore" --replay default --gdb \
    --stop-at "$step" -- "$deadlock" >"$scratch/stop.out" 2>"$scratch/stop.err"
  status=$?
  frames=$(grep -E "$frame/$deadlockName:[0-9]+\$" "$scratch/stop.out" |
    sed -E 's/.*:([0-9]+)$/\1/' | tr '\n' ' ')
  [[ $frames == "$line $workerLock " ]] ||
    fail "--stop-at $step: frames at lines '$frames', not '$line $workerLock '"
  [[ $status -eq 1 ]] || fail "--stop-at: status $status: $(cat "$scratch/stop.err")"
fi

# Continued from its stop, a run that does not fail ends under gdb.
printf 'continue\n' | timeout 60 "$explore" --replay default --gdb --stop-at 0 \
  -- "$passing" >"$scratch/ends.out" 2>"$scratch/ends.err"
status=$?
[[ $status -eq 0 ]] && grep -q 'exited normally' "$scratch/ends.out" ||
  fail "continued to its end: status $status: $(tail -n 3 "$scratch/ends.out")"

# A step past the end of a run that stops nowhere else, and a replay that
# does not fail, are refused.
for options in "--stop-at 99999" ""; do
  timeout 60 "$explore" --replay default --gdb $options \
    -- "$passing" </dev/null >/dev/null 2>"$scratch/refused"
  status=$?
  [[ $status -eq 2 && $(wc -l <"$scratch/refused") -eq 1 &&
    $(cat "$scratch/refused") == "vesk-explore: "*"--stop-at"* ]] ||
    fail "--gdb $options on a run that does not fail: status $status: $(cat "$scratch/refused")"
done
exit "$failed"
