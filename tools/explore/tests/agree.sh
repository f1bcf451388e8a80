#!/usr/bin/env bash
# Explores one program twice, with --reduction none and with reduction on,
# at the same bounds: both must end the same way, with the same kind of
# failure when one fails, and when none fails with the same set of
# distinct outputs and the same number of distinct traces. Reduction on is
# also run with --fresh-process: a process restored between runs must run
# exactly what fresh ones run, the same runs and traces and outputs. --check, if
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
  local name=$1 reduction=$2
  shift 2
  : >"$work/outputs.$name"
  local record="f=\$(mktemp -p '$work'); cat >\"\$f\"; cksum <\"\$f\" >>'$work/outputs.$name'"
  if [[ -z $check ]]; then
    record+="; rm -f \"\$f\""
  else
    record+="; sh -c '${check//\'/\'\\\'\'}' <\"\$f\"; s=\$?; rm -f \"\$f\"; exit \$s"
  fi
  "$explore" --reduction "$reduction" "${options[@]}" --check "$record" "$@" \
    >"$work/out.$name" 2>/dev/null
  echo $?
}

none=$(explored none none "$@")
dpor=$(explored dpor dpor "$@")
fresh=$(explored fresh dpor --fresh-process "$@")
kind() { grep -o '^failure: [a-z-]*' "$work/out.$1" | cut -d' ' -f2; }
echo "--reduction none: status $none $(kind none); $(head -n 1 "$work/out.none")"
echo "--reduction dpor: status $dpor $(kind dpor); $(head -n 1 "$work/out.dpor")"
echo "--fresh-process: status $fresh $(kind fresh); $(head -n 1 "$work/out.fresh")"
[[ $none == "$dpor" && $none != 2 && $fresh == "$dpor" ]] || exit 1
[[ $(kind fresh) == "$(kind dpor)" ]] || exit 1
# One job runs the same schedules in the same order, whatever process
# they run in.
jobs=1
for ((at = 0; at < ${#options[@]}; ++at)); do
  [[ ${options[at]} != --jobs ]] || jobs=${options[at + 1]}
done
if ((jobs == 1)); then
  cmp -s "$work/outputs.dpor" "$work/outputs.fresh" || exit 1
  [[ $(head -n 1 "$work/out.dpor") == "$(head -n 1 "$work/out.fresh")" ]] || exit 1
fi
if [[ $none == 1 ]]; then
  [[ $(kind none) == "$(kind dpor)" ]] || exit 1
else
  for name in none dpor fresh; do
    sort -u "$work/outputs.$name" >"$work/$name"
  done
  echo "distinct outputs: $(wc -l <"$work/none"), $(wc -l <"$work/dpor") and $(wc -l <"$work/fresh")"
  cmp -s "$work/none" "$work/dpor" && cmp -s "$work/dpor" "$work/fresh" || exit 1
  # All explored everything within the bounds: the same distinct traces.
  traces() { head -n 1 "$work/out.$1" | sed -E 's/^runs [0-9]+, distinct traces ([0-9]+),.*/\1/'; }
  [[ $(traces dpor) == "$(traces fresh)" ]] || exit 1
  ((compareTraces == 0)) || [[ $(traces none) == "$(traces dpor)" ]] || exit 1
fi
