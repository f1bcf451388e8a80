#!/usr/bin/env bash
# --gdb: a failure's replay line with --gdb before its `--` runs the replay
# under gdb, which reads its commands from standard input, stopped where the
# run fails: the backtrace names the failing line of a deadlock, a relock, a
# data race, an assertion, the exit of an exit-status and the last step
# before a timeout. --stop-at stops at a step as --trace numbers it, and the
# schedule holds on: continued, the run stops again at its deadlock, or
# ends under gdb; stepped, main runs while the worker waits for its turn. Then the run goes on to its end and fails as the replay
# does, however long gdb took. On a terminal, gdb has a process group of
# its own in the foreground.
#
#   gdb.sh VESK_EXPLORE FIXTURES CORPUS PROGRAMS PUBLISH publish.c PASSING
#
# FIXTURES and CORPUS are the folders of the fixtures' and the corpus's
# sources, PROGRAMS the folder of the broken builds with debug information
# of some of them, vesk_explore_gdb_NAME;
# PUBLISH the broken publish.c built with vesk-explore-cc; PASSING a
# program that does not fail, whose thread 1 reads the clock. The cases run side by side.
set -uo pipefail
explore=$1 fixtures=$2 corpus=$3 programs=$4 publish=$5 publishSource=$6 passing=$7
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A frame's place, on the frame's line or, wrapped, on the next.
frame='(^#[0-9]+ .* |^ +)at [^ ]*'
# The line of the N-th line of FILE that contains TEXT.
lineOf() { grep -n -F "$2" "$1" | sed -n "${3:-1}p" | cut -d: -f1; }

# debugged NAME COMMANDS PATTERN -- VESK_EXPLORE OPTIONS... -- PROGRAM:
# finds the failure, runs its replay line with --gdb, COMMANDS on gdb's
# input, and checks that gdb's output has a line matching PATTERN, and that
# the run then fails as the replay does.
debugged() {
  local name=$1 commands=$2 pattern=$3
  shift 4
  fail() { echo "FAILED: $name: $*"; }
  timeout 30 "$@" >"$scratch/$name.found" 2>/dev/null
  local failure replay
  failure=$(grep '^failure: ' "$scratch/$name.found")
  replay=$(grep '^replay: ' "$scratch/$name.found")
  if [[ -z $replay ]]; then
    fail "no failure found: $(tail -n 1 "$scratch/$name.found")"
    return
  fi
  replay=${replay#replay: }
  (cd / && printf '%b' "$commands" |
    timeout 30 bash -c "${replay/ -- / --gdb -- }") \
    >"$scratch/$name.out" 2>"$scratch/$name.err"
  local status=$?
  grep -Eq "$pattern" "$scratch/$name.out" ||
    fail "no line '$pattern' from gdb: $(grep -A 1 '^#' "$scratch/$name.out")"
  [[ $status -eq 1 ]] || fail "status $status: $(cat "$scratch/$name.err")"
  [[ $(grep '^failure: ' "$scratch/$name.out") == "$failure" ]] ||
    fail "the run did not go on to the same failure: $(grep '^failure: ' "$scratch/$name.out")"
  grep -q '^vesk-explore: gdb attaches to the run' "$scratch/$name.err" ||
    fail "no line on gdb: $(cat "$scratch/$name.err")"
}

at() { echo "$frame/$1:$2\$"; }

cases() {
workerLock=$(lineOf "$fixtures/deadlock.c" 'pthread_mutex_lock(&mutex)')
publishName=$(basename "$publishSource")
# gdb takes longer than --timeout: neither the run's watchdog nor
# vesk-explore ends the run under it.
debugged deadlock 'shell sleep 2\nbt\n' "$(at deadlock.c "$workerLock")" \
  -- "$explore" --timeout 1 -- "$programs/vesk_explore_gdb_deadlock" &
debugged relock 'bt\n' \
  "$(at relock.c "$(lineOf "$fixtures/relock.c" 'pthread_mutex_lock(' 2)")" \
  -- "$explore" -- "$programs/vesk_explore_gdb_relock" &
debugged data-race 'bt\n' "$(at "$publishName" "$(lineOf "$publishSource" 'a = 1;')")" \
  -- "$explore" -- "$publish" &
debugged assertion 'bt\n' "$(at "$publishName" "$(lineOf "$publishSource" 'assert(')")" \
  -- "$explore" --races explore -- "$publish" &
debugged exit-status 'bt\n' '^Thread 1 .* hit Breakpoint [0-9.]+, .*exit \(' \
  -- "$explore" -- "$programs/vesk_explore_gdb_exit_status" &
debugged timeout 'bt\n' \
  "$(at fork_child.c "$(lineOf "$corpus/fork_child.c" 'read(said[0]')")" \
  -- "$explore" --timeout 1 -- "$programs/vesk_explore_gdb_fork_child" /dev/null hang &

# --stop-at the step that creates the worker, as --trace numbers it; then
# on, under the same schedule, to the deadlock. And at the worker's start.
(
  fail() { echo "FAILED: --stop-at: $*"; }
  deadlock=$programs/vesk_explore_gdb_deadlock
  "$explore" --replay default --trace -- "$deadlock" >/dev/null 2>"$scratch/trace"
  create=$(sed -n 's/^trace: \([0-9]*\) thread 0 create at deadlock.c:\([0-9]*\)$/\1 \2/p' "$scratch/trace")
  read -r step line <<<"$create"
  if [[ -z $create ]]; then
    fail "no create step in the trace: $(cat "$scratch/trace")"
    exit
  fi
  printf 'info threads\nbt\ncontinue\nbt\n' | timeout 30 "$explore" --replay default \
    --gdb --stop-at "$step" -- "$deadlock" >"$scratch/stop.out" 2>"$scratch/stop.err"
  status=$?
  # Stopped before the call completes: no worker yet.
  threads=$(sed -n '/Breakpoint 1, /,/Continuing\./p' "$scratch/stop.out" |
    grep -Ec '^[* ] +[0-9]+ +Thread ')
  [[ $threads -eq 1 ]] || fail "step $step: $threads threads before the create completes"
  frames=$(grep -E "$frame/deadlock.c:[0-9]+\$" "$scratch/stop.out" |
    sed -E 's/.*:([0-9]+)$/\1/' | tr '\n' ' ')
  [[ $frames == "$line $workerLock " ]] ||
    fail "step $step: frames at lines '$frames', not '$line $workerLock '"
  [[ $status -eq 1 ]] || fail "status $status: $(cat "$scratch/stop.err")"
  # Stepped on from there, over the join: the worker waits for its turn
  # while main runs (parked, or on a loaded machine not yet out of the
  # clone that made it), and the join hands the turn to it, which then
  # stops at the deadlock.
  join=$(lineOf "$fixtures/deadlock.c" 'pthread_join(')
  printf 'tbreak deadlock.c:%s\ncontinue\ninfo threads\nnext\n' "$join" |
    timeout 30 "$explore" --replay default --gdb --stop-at "$step" \
      -- "$deadlock" >"$scratch/step.out" 2>/dev/null
  grep -Eq '^  2 +Thread .* (syscall|futex|clone3)' "$scratch/step.out" &&
    sed -n '/hit Temporary breakpoint 2, main ()/,$p' "$scratch/step.out" |
    grep -Eq '^Thread 2 .* hit Breakpoint 1, (.* in )?veskExploreStop' ||
    fail "stepped over the join: $(grep -E 'Thread|main' "$scratch/step.out")"
  # The worker's first step: stopped in it, before its first call.
  start=$(sed -n 's/^trace: \([0-9]*\) thread 1 start$/\1/p' "$scratch/trace")
  printf 'bt\n' | timeout 30 "$explore" --replay default --gdb \
    --stop-at "$start" -- "$deadlock" >"$scratch/start.out" 2>/dev/null
  grep -Eq '^Thread 2 .* hit Breakpoint 1, (.* in )?veskExploreStop' "$scratch/start.out" &&
    ! grep -Eq "$frame/deadlock.c:" "$scratch/start.out" ||
    fail "step $start, the worker's start: $(grep -E '^#|hit' "$scratch/start.out")"
) &

# A stop at a read of the clock, in the worker; continued from there, a
# run that does not fail ends under gdb.
(
  clock=$("$explore" --replay default --trace -- "$passing" 2>&1 >/dev/null |
    sed -n 's/^trace: \([0-9]*\) thread 1 clock$/\1/p')
  printf 'continue\n' | timeout 30 "$explore" --replay default --gdb \
    --stop-at "${clock:-0}" -- "$passing" >"$scratch/ends.out" 2>"$scratch/ends.err"
  status=$?
  [[ -n $clock && $status -eq 0 ]] &&
    grep -Eq '^Thread 2 .* hit Breakpoint 1, (.* in )?veskExploreStop' "$scratch/ends.out" &&
    grep -q 'exited normally' "$scratch/ends.out" ||
    echo "FAILED: step ${clock:-none}, a clock read, continued to the end: status $status: $(tail -n 3 "$scratch/ends.out")"
) &

# On a terminal, gdb is its own process group, the terminal's foreground.
(
  printf 'shell ps -o pid=,pgid=,tpgid= -p $PPID\nquit\ny\n' |
    timeout 30 script -qec "$(printf '%q ' "$explore" --replay default --gdb \
      -- "$programs/vesk_explore_gdb_deadlock")" /dev/null >"$scratch/tty" 2>&1
  ids=$(tr -d '\r' <"$scratch/tty" | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' |
    grep -E '^ *[0-9]+ +[0-9]+ +[0-9]+ *$')
  read -r pid pgid tpgid <<<"$ids"
  [[ -n $ids && $pid == "$pgid" && $pgid == "$tpgid" ]] ||
    echo "FAILED: on a terminal, gdb's pid, process group and the foreground: '$ids': $(tail -n 5 "$scratch/tty")"
) &

# Refused with one line: a step past the end of a run that stops nowhere
# else, a replay that does not fail, only reports its races or fails by
# the check's verdict, no gdb to run.
refusals=(
  "PATH=$PATH|--stop-at 99999|$passing|--stop-at"
  "PATH=$PATH||$passing|--stop-at"
  "PATH=$PATH|--races report|$publish|reports data races"
  "PATH=$PATH|--check false|$passing|the check's verdict"
  "PATH=/nonexistent||$programs/vesk_explore_gdb_deadlock|gdb: not found in PATH")
for entry in "${refusals[@]}"; do
  IFS='|' read -r path options program message <<<"$entry"
  (
    out=$(timeout 30 env "$path" "$explore" --replay default --gdb $options \
      -- "$program" </dev/null 2>&1 >/dev/null)
    status=$?
    [[ $status -eq 2 && $(wc -l <<<"$out") -eq 1 && $out == "vesk-explore: "*"$message"* ]] ||
      echo "FAILED: --gdb $options on $(basename "$program") with $path: status $status: $out"
  ) &
done
wait
}

cases | tee "$scratch/report"
! grep -q '^FAILED' "$scratch/report"
