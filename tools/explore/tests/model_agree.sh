#!/usr/bin/env bash
# Explores one program under --model sc and under --model rc11 with the same
# options: a program whose atomic operations are all seq_cst must run the
# same schedules under both, so the two end with the same status and the
# same standard output but for the replay line's --model, and make the same
# set of distinct outputs.
#
#   model_agree.sh VESK_EXPLORE [OPTIONS...] -- PROGRAM [ARGS...]
set -uo pipefail
explore=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

explored() {
  local model=$1
  shift
  : >"$work/outputs"
  "$explore" --model "$model" \
    --check "cksum >>'$work/outputs'" "$@" >"$work/out.$model" 2>/dev/null
  local status=$?
  mv "$work/outputs" "$work/outputs.$model"
  echo "$status"
}

sc=$(explored sc "$@")
rc11=$(explored rc11 "$@")
echo "--model sc: status $sc; $(head -n 1 "$work/out.sc")"
echo "--model rc11: status $rc11; $(head -n 1 "$work/out.rc11")"
[[ $sc == "$rc11" && $sc != 2 ]] || exit 1
sed 's/ --model rc11 / /' "$work/out.rc11" | cmp -s - "$work/out.sc" || {
  diff "$work/out.sc" "$work/out.rc11"
  exit 1
}
sort -u "$work/outputs.sc" | cmp -s - <(sort -u "$work/outputs.rc11") || exit 1
