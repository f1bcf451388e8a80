#!/usr/bin/env bash
# --max-steps N lets a run take exactly N scheduling steps and ends the one
# that takes N + 1 as a step-limit. The program must read no clock: each of
# its trace lines is then one scheduling step.
#
#   step_limit.sh VESK_EXPLORE PROGRAM
set -uo pipefail
explore=$1 program=$2
failed=0
fail() { echo "FAILED: $*"; failed=1; }

steps=$("$explore" --replay default --trace -- "$program" 2>&1 >/dev/null | grep -c '^trace: ')
[[ $steps -gt 1 ]] || { echo "FAILED: no trace of the default run"; exit 1; }
echo "the default run takes $steps steps"

"$explore" --max-steps "$steps" -- "$program" >/dev/null
[[ $? -eq 0 ]] || fail "--max-steps $steps does not let a run of $steps steps end"
out=$("$explore" --max-steps $((steps - 1)) -- "$program")
[[ $? -eq 1 ]] || fail "--max-steps $((steps - 1)) lets a run of $steps steps end"
grep -q "^failure: step-limit: thread 0 passed $((steps - 1)) scheduling steps;" <<<"$out" ||
  fail "no step-limit failure at $((steps - 1)) steps: $(tail -n 2 <<<"$out")"
exit "$failed"
