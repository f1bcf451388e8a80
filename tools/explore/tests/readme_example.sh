#!/usr/bin/env bash
# Builds the example program of the main README's "Schedule exploration"
# section, exactly as the README gives it, runs the vesk-explore command
# line that the README shows, and compares what it prints with the README's
# lines; also the claim beside it, that without --spurious every schedule
# passes.
#
#   readme_example.sh README VESK_EXPLORE CC
set -euo pipefail
readme=$1 explore=$2 cc=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
section=$(awk '/^## /{on = ($0 == "## Schedule exploration")} on' "$readme")
awk '/^```c$/{on=1; next} /^```$/{on=0} on' <<<"$section" >"$work/handoff.c"
# The console block: the commands after "$ ", and what they print.
awk '/^```console$/{on=1; next} /^```$/{on=0} on' <<<"$section" >"$work/console"
[[ -s $work/handoff.c && -s $work/console ]] || {
  echo "readme_example.sh: no example in $readme" >&2
  exit 1
}

cd "$work"
expected=$(mktemp -p "$work")
actual=$(mktemp -p "$work")
while IFS= read -r line; do
  if [[ $line == '$ '* ]]; then
    command=${line#'$ '}
    command=${command/#cc /$cc }
    command=${command/#vesk-explore /$explore }
    echo "$line" >>"$actual"
    eval "$command" >>"$actual" 2>/dev/null || true
  fi
  echo "$line" >>"$expected"
done <console
if ! diff -u "$expected" "$actual"; then
  echo "readme_example.sh: the README's example prints otherwise" >&2
  exit 1
fi

# "Without `--spurious 1` all N schedules pass".
count=$(tr '\n' ' ' <<<"$section" | sed -n 's/.*Without `--spurious 1` all \([0-9]*\) schedules pass.*/\1/p')
last=$("$explore" --check 'grep -qx ready=1' -- ./handoff | tail -n 1)
if [[ -z $count || $last != "explored $count schedules, 0 failing (complete within bounds)" ]]; then
  echo "readme_example.sh: without --spurious, the README says ${count:-nothing}: $last" >&2
  exit 1
fi
echo "readme_example.sh: the README's example holds"
