#!/usr/bin/env bash
# Runs one vesk-explore command line and checks how it ends.
#
#   expect.sh [OPTIONS] STATUS OUTCOME -- VESK_EXPLORE [ARGS...]
#
# STATUS 0, OUTCOME `complete` or `bounded`: the last line is
#   `explored N schedules, 0 failing (complete within bounds)` or
#   `(bounded by --runs)`.
#   --same-output R  the command, run R times in all, writes the same
#                    standard output every time
# STATUS 1, OUTCOME a failure KIND: the last two lines are
#   `failure: KIND: DETAIL; schedule S; P preemptions` and its `replay:` line.
#   --thread N     DETAIL names `thread N`
#   --detail TEXT  DETAIL contains TEXT (repeated: each TEXT)
#   --replays R    the replay line, run R times as a shell command line in
#                  another folder, ends with status 1 and the same failure
#                  line, and writes the same standard output every time
#   --preemptions P  the failing run took P preemptions
#   --objects      the replayed program's first line of output lists the
#                  addresses of the objects at fault: DETAIL names one
# STATUS 0 or 1:
#   --schedules N  the line `explored N schedules, ...` gives that N
#   --traces N     the line `runs R, distinct traces N, ...` gives that N
#   --sleep-blocked N  that line ends `sleep-set-blocked N`
# STATUS 2, OUTCOME `usage`: nothing on standard output, exactly one line on
#   standard error, starting `vesk-explore: `.
#   --ran          the error showed only once the program had run: what it
#                  wrote may stand on standard output
#   --message TEXT the line contains TEXT
#   --after-check  the line is the last on standard error: --check's command
#                  may have written before it
# Any STATUS:
#   --within S     the command ends within S seconds of wall-clock time;
#                  one that would not is stopped a second later
#   --warning TEXT standard error has exactly one line `vesk-explore:
#                  warning: ...`, and it contains TEXT
#
# A program that is a command (`env VAR=value vesk-explore ...`) is fine for
# STATUS 0 and 2. For STATUS 1 the replay line must go back to this folder
# and name VESK_EXPLORE by its absolute path.
set -uo pipefail

thread='' details=() replays=0 objects=0 schedules='' traces='' sleepBlocked='' preemptions=''
sameOutput=1 ran=0
message='' within='' afterCheck=0 warning=''
while [[ $# -gt 0 && $1 == --* && $1 != -- ]]; do
  case $1 in
    --thread) thread=$2; shift 2 ;;
    --detail) details+=("$2"); shift 2 ;;
    --replays) replays=$2; shift 2 ;;
    --objects) objects=1; shift ;;
    --ran) ran=1; shift ;;
    --message) message=$2; shift 2 ;;
    --within) within=$2; shift 2 ;;
    --warning) warning=$2; shift 2 ;;
    --after-check) afterCheck=1; shift ;;
    --schedules) schedules=$2; shift 2 ;;
    --traces) traces=$2; shift 2 ;;
    --sleep-blocked) sleepBlocked=$2; shift 2 ;;
    --preemptions) preemptions=$2; shift 2 ;;
    --same-output) sameOutput=$2; shift 2 ;;
    *) echo "expect.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
if [[ $# -lt 4 || $3 != -- ]]; then
  echo "expect.sh: usage: expect.sh [OPTIONS] STATUS OUTCOME -- COMMAND..." >&2
  exit 2
fi
status=$1 outcome=$2
shift 3

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAILED: $*"
  echo "---- standard output (last 20 lines)"
  tail -n 20 "$scratch/out"
  echo "---- standard error (last 20 lines)"
  tail -n 20 "$scratch/err" | tr '\r' '\n'
  exit 1
}

echo "running: $*"
bound=()
[[ -z $within ]] || bound=(timeout --kill-after=1 $((within + 1)))
start=$(date +%s%N)
"${bound[@]}" "$@" >"$scratch/out" 2>"$scratch/err" </dev/null
rc=$?
took=$((($(date +%s%N) - start) / 1000000))
if [[ -n $within ]] && ((took > within * 1000)); then
  fail "took $took ms, more than $within s"
fi
[[ $rc -eq $status ]] || fail "exit status $rc, expected $status"
if [[ -n $schedules ]] && ! grep -q "^explored $schedules schedules, " "$scratch/out"; then
  fail "expected explored $schedules schedules"
fi
if [[ -n $traces ]] && ! grep -q "^runs [0-9]*, distinct traces $traces, " "$scratch/out"; then
  fail "expected $traces distinct traces"
fi
if [[ -n $sleepBlocked ]] && ! grep -q "^runs [0-9]*, .*, sleep-set-blocked $sleepBlocked\$" "$scratch/out"; then
  fail "expected $sleepBlocked runs blocked by their sleep sets"
fi
if [[ -n $warning ]]; then
  warnings=$(tr '\r' '\n' <"$scratch/err" | grep '^vesk-explore: warning: ')
  [[ $(grep -c . <<<"$warnings") -eq 1 ]] || fail "expected one warning line: $warnings"
  [[ $warnings == *"$warning"* ]] || fail "the warning does not say \"$warning\": $warnings"
  echo "$warnings"
fi

case $status in
0)
  case $outcome in
    complete) ending='complete within bounds' ;;
    bounded) ending='bounded by --runs' ;;
    *) echo "expect.sh: OUTCOME for status 0 is complete or bounded" >&2; exit 2 ;;
  esac
  last=$(tail -n 1 "$scratch/out")
  [[ $last =~ ^explored\ [0-9]+\ schedules,\ 0\ failing\ \((.*)\)$ ]] ||
    fail "last line is not a success line: $last"
  [[ ${BASH_REMATCH[1]} == "$ending" ]] || fail "expected ($ending): $last"
  echo "$last"
  cp "$scratch/out" "$scratch/first"
  for ((i = 2; i <= sameOutput; ++i)); do
    "$@" >"$scratch/out" 2>"$scratch/err" </dev/null
    if ! cmp -s "$scratch/first" "$scratch/out"; then
      diff "$scratch/first" "$scratch/out" >"$scratch/diff"
      head -n 20 "$scratch/diff"
      fail "run $i wrote other output than run 1"
    fi
  done
  ((sameOutput == 1)) || echo "ran $sameOutput times: same output"
  ;;
1)
  failure=$(tail -n 2 "$scratch/out")
  failure=${failure%%$'\n'*}
  replay=$(tail -n 1 "$scratch/out")
  [[ $failure =~ ^failure:\ ([a-z-]+):\ (.*)\;\ schedule\ ([A-Za-z0-9._:-]+)\;\ ([0-9]+)\ preemptions?$ ]] ||
    fail "second last line is not a failure line: $failure"
  kind=${BASH_REMATCH[1]} said=${BASH_REMATCH[2]} schedule=${BASH_REMATCH[3]}
  if [[ -n $preemptions && ${BASH_REMATCH[4]} != "$preemptions" ]]; then
    fail "the failing run took ${BASH_REMATCH[4]} preemptions, expected $preemptions"
  fi
  [[ $kind == "$outcome" ]] || fail "failure of kind $kind, expected $outcome"
  if [[ -n $thread ]] && ! [[ $said =~ (^|[^0-9a-z])thread\ $thread([^0-9]|$) ]]; then
    fail "the failure does not name thread $thread"
  fi
  for detail in "${details[@]}"; do
    [[ $said == *"$detail"* ]] || fail "the failure does not say \"$detail\""
  done
  start="replay: cd $(pwd -P) && $(realpath "$1") --replay $schedule "
  [[ $replay == "$start"*"-- "* ]] ||
    fail "last line is not the replay line of schedule $schedule, starting $start: $replay"
  echo "$failure"
  echo "$replay"

  # The replay line as a user would paste it, elsewhere.
  mkdir "$scratch/elsewhere"
  for ((i = 1; i <= replays; ++i)); do
    (cd "$scratch/elsewhere" && eval "${replay#replay: }") \
      >"$scratch/replay$i" 2>"$scratch/replay$i.err" </dev/null
    rc=$?
    cp "$scratch/replay$i" "$scratch/out"
    cp "$scratch/replay$i.err" "$scratch/err"
    [[ $rc -eq 1 ]] || fail "replay $i: exit status $rc, expected 1"
    again=$(grep '^failure: ' "$scratch/replay$i" | tail -n 1)
    [[ $again == "$failure" ]] || fail "replay $i ends with another failure: $again"
    if ((i > 1)) && ! cmp -s "$scratch/replay1" "$scratch/replay$i"; then
      diff "$scratch/replay1" "$scratch/replay$i" >"$scratch/diff"
      head -n 20 "$scratch/diff"
      fail "replay $i wrote other output than replay 1"
    fi
  done
  if ((objects)); then
    ((replays > 0)) || { echo "expect.sh: --objects needs --replays" >&2; exit 2; }
    read -r -a addresses <"$scratch/replay1"
    named=0
    for address in "${addresses[@]}"; do
      [[ $address == 0x* && $said == *"$address"* ]] && named=1
    done
    ((named)) || fail "the failure names none of the objects ${addresses[*]}"
  fi
  ((replays == 0)) || echo "replayed $replays times: same failure, same output"
  ;;
2)
  [[ $outcome == usage ]] || { echo "expect.sh: OUTCOME for status 2 is usage" >&2; exit 2; }
  ((ran)) || [[ ! -s $scratch/out ]] || fail "wrote to standard output"
  lines=$(wc -l <"$scratch/err")
  if ((afterCheck)); then
    first=$(tail -n 1 "$scratch/err")
  else
    first=$(head -n 1 "$scratch/err")
    [[ $lines -eq 1 ]] || fail "$lines lines on standard error, expected 1"
  fi
  [[ $first == "vesk-explore: "?* ]] || fail "the message does not start with 'vesk-explore: '"
  [[ $first == *"$message"* ]] || fail "the message does not say \"$message\""
  echo "$first"
  ;;
*)
  echo "expect.sh: STATUS is 0, 1 or 2" >&2
  exit 2
  ;;
esac
