#!/usr/bin/env bash
# Explores one program twice, with --reduction none and with reduction on,
# at the same bounds: both must end the same way, with the same kind of
# failure when one fails, and when none fails with the same set of
# distinct outputs and the same number of distinct traces. --check, if
# given, is kept: each output is recorded before it. With --outputs-only
# (for agree.sh, not vesk-explore), the traces are not compared: where a
# spinning thread is held back after its yields, what can run depends on
# more than the order of dependent steps, and the reduction may meet fewer
# traces with the same outcomes.
#
#   agree.sh VESK_EXPLORE [--outputs-only] [OPTIONS...] [--check CMD] -- PROGRAM [ARGS...]
set -uo pipefail
explore=$1
shift
options=() check='' compareTraces=1
while [[ $# -gt 0 && $1 != -- ]]; do
  if [[ $1 == --outputs-only ]]; then
    compareTraces=0
    shift
  elif [[ $1 == --check ]]; then
    check=$2
    shift 2
  else
    options+=("$1")
    shift
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

explored() {
  local reduction=$1
  shift
  : >"$work/outputs.$reduction"
  local record="f=\$(mktemp); cat >\"\$f\"; cksum <\"\$f\" >>'$work/outputs.$reduction'"
  [[ -z $check ]] || record+="; sh -c '${check//\'/\'\\\'\'}' <\"\$f\"; s=\$?; rm -f \"\$f\"; exit \$s"
  "$explore" --reduction "$reduction" "${options[@]}" --check "$record" "$@" \
    >"$work/out.$reduction" 2>/dev/null
  echo $?
}

none=$(explored none "$@")
dpor=$(explored dpor "$@")
kind() { grep -o '^failure: [a-z-]*' "$work/out.$1" | cut -d' ' -f2; }
echo "--reduction none: status $none $(kind none); $(head -n 1 "$work/out.none")"
echo "--reduction dpor: status $dpor $(kind dpor); $(head -n 1 "$work/out.dpor")"
[[ $none == "$dpor" && $none != 2 ]] || exit 1
if [[ $none == 1 ]]; then
  [[ $(kind none) == "$(kind dpor)" ]] || exit 1
else
  sort -u "$work/outputs.none" >"$work/none"
  sort -u "$work/outputs.dpor" >"$work/dpor"
  echo "distinct outputs: $(wc -l <"$work/none") and $(wc -l <"$work/dpor")"
  cmp -s "$work/none" "$work/dpor" || exit 1
  # Both explored everything within the bounds: the same distinct traces.
  traces() { head -n 1 "$work/out.$1" | sed -E 's/^runs [0-9]+, distinct traces ([0-9]+),.*/\1/'; }
  ((compareTraces == 0)) || [[ $(traces none) == "$(traces dpor)" ]] || exit 1
fi
