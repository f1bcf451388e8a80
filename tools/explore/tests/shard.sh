#!/usr/bin/env bash
# Explores a program once and in 1, 2 and 4 parts, each part a process of
# its own, and merges the parts' figures: the merge must report what the
# one exploration reports, with its exit status. Without the reduction and
# for pct and random every line is the same; with it, the same distinct
# traces when none fails, the verdict, and a failure whose replay fails.
# Then figures that lose a unit must not merge to the same report, and
# parts of other explorations or a part missing make a one-line refusal.
# --balanced: also no part may make more than twice the parts' average of
# runs.
#
#   shard.sh VESK_EXPLORE [--balanced] [OPTIONS...] -- PROGRAM [ARGS...]
set -uo pipefail
explore=$1
shift
balanced=0
if [[ ${1-} == --balanced ]]; then
  balanced=1
  shift
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }
exact=1
[[ " $* " == *" --reduction none "* || " $* " == *" --strategy pct "* ||
  " $* " == *" --strategy random "* ]] || exact=0

# The lines that must agree: all of them, or with the reduction the traces'
# count, the verdict without its count of runs and the failure's kind.
figures() {
  local text
  text=$(cat)
  if ((exact)); then
    echo "$text"
  elif grep -q '^failure: ' <<<"$text"; then
    # The traces seen before the first failure depend on the order.
    sed -E -n -e 's/^explored [0-9]+ schedules, /explored: /p' \
      -e 's/^failure: ([a-z-]+): .*/failure \1/p' <<<"$text"
  else
    sed -E -n -e 's/^runs [0-9]+, (distinct traces [0-9]+),.*/\1/p' \
      -e 's/^explored [0-9]+ schedules, /explored: /p' <<<"$text"
  fi
}

"$explore" "$@" >"$work/one" 2>/dev/null
one=$?
echo "one exploration (status $one):"
cat "$work/one"
[[ $one == 0 || $one == 1 ]] || fail "one exploration: status $one"

for parts in 1 2 4; do
  pids=()
  for ((part = 0; part < parts; ++part)); do
    "$explore" --shard "$part/$parts" --figures "$work/$parts.$part.json" \
      "$@" >"$work/$parts.$part.out" 2>/dev/null &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do
    wait "$pid"
    status=$?
    [[ $status == 0 || $status == 1 ]] || fail "$parts parts: a part's status $status"
  done
  files=()
  for ((part = 0; part < parts; ++part)); do
    files+=("$work/$parts.$part.json")
  done
  if ((balanced)); then
    runs=$(sed -n 's/^runs \([0-9]*\),.*/\1/p' "$work/$parts".*.out)
    total=$(($(paste -sd+ <<<"$runs")))
    for part in $runs; do
      ((part * parts <= 2 * total)) ||
        fail "$parts parts: a part made $part of $total runs"
    done
  fi
  "$explore" merge "${files[@]}" >"$work/merged" 2>&1
  merged=$?
  echo "$parts parts merged (status $merged):"
  cat "$work/merged"
  [[ $merged == "$one" ]] || fail "$parts parts: status $merged, not $one"
  [[ $(figures <"$work/one") == "$(figures <"$work/merged")" ]] ||
    fail "$parts parts: the merged report differs"
  if ((merged == 1)); then
    replay=$(sed -n 's/^replay: //p' "$work/merged")
    (eval "$replay") >/dev/null 2>&1
    [[ $? == 1 ]] || fail "$parts parts: the merged failure's replay does not fail"
  fi
done

# A unit lost from the parts' figures, the first of the search (every
# merge needs it): the merge must not report as the one exploration.
python3 - "$work/2.0.json" "$work/2.1.json" <<'EOF'
import json, sys
parts = [json.load(open(name)) for name in sys.argv[1:]]
owner = min((unit["unit"], index) for index, part in enumerate(parts)
            for unit in part["done"])[1]
done = parts[owner]["done"]
done.remove(min(done, key=lambda unit: unit["unit"]))
json.dump(parts[owner], open(sys.argv[1 + owner], "w"))
EOF
"$explore" merge "$work/2.0.json" "$work/2.1.json" >"$work/lost" 2>&1
lost=$?
echo "a unit lost (status $lost): $(head -n 1 "$work/lost")"
[[ $lost != "$one" || $(figures <"$work/one") != "$(figures <"$work/lost")" ]] ||
  fail "figures without a unit merge to the one exploration's report"

refused() {
  "$explore" merge "$@" >"$work/refused" 2>&1
  local status=$?
  [[ $status == 2 && $(wc -l <"$work/refused") == 1 ]] ||
    fail "merge $*: status $status, $(cat "$work/refused")"
}
refused "$work/4.0.json" "$work/4.1.json" "$work/4.2.json"
refused "$work/4.0.json" "$work/2.1.json"
refused "$work/4.0.json" "$work/4.0.json"
refused "$work/missing.json"
"$explore" --shard 1/2 --figures "$work/other.json" --timeout 19 "$@" \
  >/dev/null 2>&1
refused "$work/2.0.json" "$work/other.json"
exit "$failed"
