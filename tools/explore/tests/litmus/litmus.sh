#!/usr/bin/env bash
# One row of the litmus table: PROGRAM explored within BOUND preemptions
# under --model rc11 reaches exactly ALLOWED less MISSING; under --model sc
# its outcomes lie within ALLOWED, and are the same as rc11's when SAME is 1.
#
#   litmus.sh VESK_EXPLORE PROGRAM BOUND ALLOWED MISSING SAME
set -uo pipefail
explore=$1 program=$2 bound=$3 allowed=$4 missing=$5 same=$6
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

# The outcomes of every run, each once: --check sees each distinct output.
outcomes() {
  local model=$1
  : >"$scratch/$model"
  OUTCOMES="$scratch/$model" timeout 120 "$explore" --model "$model" \
    --memory atomics --preemptions "$bound" \
    --check 'cat >>"$OUTCOMES"' -- "$program" >"$scratch/$model.out" 2>&1
  local status=$?
  [[ $status -eq 0 ]] || fail "--model $model: status $status: $(tail -n 3 "$scratch/$model.out")"
  sort -u "$scratch/$model" | tr '\n' ' ' | sed 's/ $//'
}
words() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -u | tr '\n' ' ' | sed 's/ $//'; }

reached=$(outcomes rc11)
wanted=$(comm -23 <(words "$allowed" | tr ' ' '\n') <(words "$missing" | tr ' ' '\n') | tr '\n' ' ' | sed 's/ $//')
[[ $reached == "$wanted" ]] || fail "rc11 reached '$reached', wanted '$wanted'"
sequential=$(outcomes sc)
extra=$(comm -23 <(words "$sequential" | tr ' ' '\n') <(words "$allowed" | tr ' ' '\n') | tr '\n' ' ')
[[ -z ${extra// /} ]] || fail "sc reached '$extra', not allowed"
if [[ $same == 1 && $sequential != "$reached" ]]; then
  fail "seq_cst: sc reached '$sequential', rc11 '$reached'"
fi
echo "rc11: $(grep '^runs ' "$scratch/rc11.out"); sc: $(grep '^runs ' "$scratch/sc.out")"
exit "$failed"
