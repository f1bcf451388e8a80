#!/usr/bin/env bash
# --gdb: a failure's replay line with --gdb before its `--` runs the replay
# under gdb, which reads its commands from standard input, stopped where the
# run fails: the backtrace names the failing line of a deadlock, a relock, a
# data race, an assertion, the exit of an exit-status and the last step
# before a timeout; a stop in the runtime shows first the frame of the
# program's call, which gdb has selected. --stop-at stops at a step as
# --trace numbers it, and the schedule holds on: continued, the run stops
# again at its deadlock, or ends under gdb; stepped, main runs while the
# worker, not yet in the program's code, waits for its turn. Then the run
# goes on to its end and fails as the replay does, however long gdb took.
# On a terminal, gdb has a process group of its own in the foreground.
#
#   gdb.sh VESK_EXPLORE FIXTURES CORPUS PROGRAMS PUBLISH publish.c PASSING
#
# FIXTURES and CORPUS are the folders of the fixtures' and the corpus's
# sources, PROGRAMS the folder of the broken builds with debug information
# of some of them, vesk_explore_gdb_NAME;
# PUBLISH the broken publish.c built with vesk-explore-cc; PASSING a
# program that does not fail, whose thread 1 reads the clock. The cases run
# side by side; a failing one prints its name and, at the end, gdb's output.
set -uo pipefail
explore=$1 fixtures=$2 corpus=$3 programs=$4 publish=$5 publishSource=$6 passing=$7
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A frame's place, on the frame's line or, wrapped, on the next.
frame='(^#[0-9]+ .* |^ +)at [^ ]*'
# The line of the N-th line of FILE that contains TEXT.
lineOf() { grep -n -F "$2" "$1" | sed -n "${3:-1}p" | cut -d: -f1; }
# shown GDB_OUTPUT: at each of gdb's stops at a breakpoint, FILE:LINE of
# the frame shown last before the prompt, or ? for none.
shown() {
  awk '/[Bb]reakpoint [0-9.]+, / { stop = 1; place = "?" }
    stop && /^\(gdb\) / { printf "%s ", place; stop = 0; next }
    stop { line = $0
      if (line ~ /^#[0-9]+ / && line !~ / at [^ ]+:[0-9]+$/) { getline more; line = line more }
      if (line ~ / at [^ ]+:[0-9]+$/) { sub(/.* at /, "", line); sub(/.*\//, "", line); place = line } }' \
    "$1" | sed 's/ $//'
}
# failed CASE MESSAGE [GDB_OUTPUT]: reports a failure of CASE, and keeps
# gdb's output to print at the end.
failed() {
  echo "FAILED: $1: $2"
  [[ -z ${3:-} ]] || cp "$3" "$scratch/$1.gdb"
}

# debugged NAME COMMANDS PATTERN SHOWN -- VESK_EXPLORE OPTIONS... -- PROGRAM:
# finds the failure, runs its replay line with --gdb, COMMANDS on gdb's
# input, and checks that gdb's backtrace has a line matching PATTERN, that
# the stop shows a frame matching SHOWN (FILE:LINE, or * for a stop outside
# the runtime, as gdb has it), and that the run then fails as the replay
# does.
debugged() {
  local name=$1 commands=$2 pattern=$3 expected=$4
  shift 5
  timeout 30 "$@" >"$scratch/$name.found" 2>/dev/null
  local failure replay
  failure=$(grep '^failure: ' "$scratch/$name.found")
  replay=$(grep '^replay: ' "$scratch/$name.found")
  if [[ -z $replay ]]; then
    failed "$name" "no failure found: $(tail -n 1 "$scratch/$name.found")"
    return
  fi
  replay=${replay#replay: }
  local out=$scratch/$name.out
  (cd / && printf '%b' "$commands" |
    timeout 30 bash -c "${replay/ -- / --gdb -- }") \
    >"$out" 2>"$scratch/$name.err"
  local status=$?
  sed -En '/^(\(gdb\) )+#0 /,$p' "$out" | grep -E "$pattern" >/dev/null ||
    failed "$name" "no line '$pattern' in gdb's backtrace" "$out"
  # shellcheck disable=SC2053
  [[ $(shown "$out") == $expected ]] ||
    failed "$name" "frame shown '$(shown "$out")', not '$expected'" "$out"
  [[ $status -eq 1 ]] || failed "$name" "status $status: $(cat "$scratch/$name.err")" "$out"
  [[ $(grep '^failure: ' "$out") == "$failure" ]] ||
    failed "$name" "the run did not go on to the same failure: $(grep '^failure: ' "$out")" "$out"
  grep -q '^vesk-explore: gdb attaches to the run' "$scratch/$name.err" ||
    failed "$name" "no line on gdb: $(cat "$scratch/$name.err")" "$out"
}

at() { echo "$frame/$1:$2\$"; }

cases() {
workerLock=$(lineOf "$fixtures/deadlock.c" 'pthread_mutex_lock(&mutex)')
relock=$(lineOf "$fixtures/relock.c" 'pthread_mutex_lock(' 2)
publishName=$(basename "$publishSource")
write=$(lineOf "$publishSource" 'a = 1;')
read=$(lineOf "$corpus/fork_child.c" 'read(said[0]')
# gdb takes longer than --timeout: neither the run's watchdog nor
# vesk-explore ends the run under it.
debugged deadlock 'shell sleep 2\nbt\n' "$(at deadlock.c "$workerLock")" \
  "deadlock.c:$workerLock" \
  -- "$explore" --timeout 1 -- "$programs/vesk_explore_gdb_deadlock" &
debugged relock 'bt\n' "$(at relock.c "$relock")" "relock.c:$relock" \
  -- "$explore" -- "$programs/vesk_explore_gdb_relock" &
debugged data-race 'bt\n' "$(at "$publishName" "$write")" "$publishName:$write" \
  -- "$explore" -- "$publish" &
debugged assertion 'bt\n' "$(at "$publishName" "$(lineOf "$publishSource" 'assert(')")" '*' \
  -- "$explore" --races explore -- "$publish" &
debugged exit-status 'bt\n' '#0 .*exit \(' '*' \
  -- "$explore" -- "$programs/vesk_explore_gdb_exit_status" &
debugged timeout 'bt\n' "$(at fork_child.c "$read")" "fork_child.c:$read" \
  -- "$explore" --timeout 1 -- "$programs/vesk_explore_gdb_fork_child" /dev/null hang &

# --stop-at the step that creates the worker, as --trace numbers it; then
# on, under the same schedule, to the deadlock. And at the worker's start.
(
  deadlock=$programs/vesk_explore_gdb_deadlock
  "$explore" --replay default --trace -- "$deadlock" >/dev/null 2>"$scratch/trace"
  create=$(sed -n 's/^trace: \([0-9]*\) thread 0 create at deadlock.c:\([0-9]*\)$/\1 \2/p' "$scratch/trace")
  read -r step line <<<"$create"
  if [[ -z $create ]]; then
    failed stop-at "no create step in the trace: $(cat "$scratch/trace")"
    exit
  fi
  out=$scratch/stop.out
  printf 'info threads\nbt\ncontinue\nbt\n' | timeout 30 "$explore" --replay default \
    --gdb --stop-at "$step" -- "$deadlock" >"$out" 2>"$scratch/stop.err"
  status=$?
  # Stopped before the call completes: no worker yet.
  threads=$(sed -n '/Breakpoint 1, /,/Continuing\./p' "$out" |
    grep -Ec '^[* ] +[0-9]+ +Thread ')
  [[ $threads -eq 1 ]] ||
    failed stop-at "step $step: $threads threads before the create completes" "$out"
  [[ $(shown "$out") == "deadlock.c:$line deadlock.c:$workerLock" ]] ||
    failed stop-at "step $step: frames shown '$(shown "$out")', not at lines $line and $workerLock" "$out"
  # Each stop shows the program's call; bt, from frame 0, shows it again.
  frames=$(grep -E "$frame/deadlock.c:[0-9]+\$" "$out" | sed -E 's/.*:([0-9]+)$/\1/' | tr '\n' ' ')
  [[ $frames == "$line $line $workerLock $workerLock " && $(grep -Ec '^(\(gdb\) )+#0 ' "$out") -eq 2 ]] ||
    failed stop-at "step $step: frames at lines '$frames', not '$line $line $workerLock $workerLock ', each in a bt from frame 0" "$out"
  [[ $status -eq 1 ]] || failed stop-at "status $status: $(cat "$scratch/stop.err")" "$out"
  # Stepped on from there, over the join: the worker waits for its turn,
  # outside the program's code however far it got, while main runs; the
  # join hands the turn to it, which then stops at the deadlock.
  join=$(lineOf "$fixtures/deadlock.c" 'pthread_join(')
  out=$scratch/step.out
  printf 'tbreak deadlock.c:%s\ncontinue\nthread apply 2 bt\nnext\n' "$join" |
    timeout 30 "$explore" --replay default --gdb --stop-at "$step" \
      -- "$deadlock" >"$out" 2>/dev/null
  waiting=$(sed -n '/^Thread 2 (Thread /,/^(gdb) /p' "$out")
  [[ -n $waiting ]] && ! grep -q 'deadlock\.c' <<<"$waiting" ||
    failed step-over-join "the worker at main's join: ${waiting:-no thread 2}" "$out"
  [[ $(shown "$out") == "deadlock.c:$line deadlock.c:$join deadlock.c:$workerLock" ]] &&
    sed -n '/hit Temporary breakpoint 2, main ()/,$p' "$out" |
    grep -Eq '^Thread 2 .* hit Breakpoint 1, (.* in )?veskExploreStop' ||
    failed step-over-join "stops shown at '$(shown "$out")', not at lines $line, $join and $workerLock in the worker" "$out"
  # The worker's first step: stopped in it, before its first call.
  start=$(sed -n 's/^trace: \([0-9]*\) thread 1 start$/\1/p' "$scratch/trace")
  out=$scratch/start.out
  printf 'bt\n' | timeout 30 "$explore" --replay default --gdb \
    --stop-at "$start" -- "$deadlock" >"$out" 2>/dev/null
  grep -Eq '^Thread 2 .* hit Breakpoint 1, (.* in )?veskExploreStop' "$out" &&
    ! grep -Eq "$frame/deadlock.c:" "$out" ||
    failed worker-start "step $start, the worker's start: stopped in the program's code" "$out"
) &

# A stop at a read of the clock, in the worker; continued from there, a
# run that does not fail ends under gdb.
(
  clock=$("$explore" --replay default --trace -- "$passing" 2>&1 >/dev/null |
    sed -n 's/^trace: \([0-9]*\) thread 1 clock$/\1/p')
  out=$scratch/ends.out
  printf 'continue\n' | timeout 30 "$explore" --replay default --gdb \
    --stop-at "${clock:-0}" -- "$passing" >"$out" 2>"$scratch/ends.err"
  status=$?
  [[ -n $clock && $status -eq 0 ]] &&
    grep -Eq '^Thread 2 .* hit Breakpoint 1, (.* in )?veskExploreStop' "$out" &&
    grep -q 'exited normally' "$out" ||
    failed ends "step ${clock:-none}, a clock read, continued to the end: status $status" "$out"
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
    failed terminal "gdb's pid, process group and the foreground: '$ids'" "$scratch/tty"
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
      failed refusal "--gdb $options on $(basename "$program") with $path: status $status: $out"
  ) &
done
wait
}

cases | tee "$scratch/report"
for log in "$scratch"/*.gdb; do
  [[ -e $log ]] || continue
  echo "---- gdb's output, $(basename "$log" .gdb):"
  cat "$log"
done
! grep -q '^FAILED' "$scratch/report"
