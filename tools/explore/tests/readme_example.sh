#!/usr/bin/env bash
# Builds the example program of a README section, exactly as the README
# gives it, runs the command lines that the README shows, and compares what
# they print with the README's lines; also the claim beside the main
# README's example, that without --spurious every schedule passes.
#
#   readme_example.sh README SECTION VESK_EXPLORE CC
#
# The README's example runs in /home/you with vesk-explore installed in
# /opt/vesk/bin: the folder and the explorer stand there for the scratch
# folder and VESK_EXPLORE, in the commands and in what they print.
set -euo pipefail
readme=$1 heading=$2 explore=$(realpath "$3") cc=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
work=$(realpath "$work")
section=$(awk -v heading="## $heading" '/^## /{on = ($0 == heading)} on' "$readme")
awk '/^```c$/{on=1; next} /^```$/{on=0} on' <<<"$section" >"$work/handoff.c"
# The first console block: the commands after "$ ", and what they print.
awk '/^```console$/ && !done {on=1; next} on && /^```$/ {on=0; done=1} on' <<<"$section" >"$work/console"
[[ -s $work/handoff.c && -s $work/console ]] || {
  echo "readme_example.sh: no example in $readme, section $heading" >&2
  exit 1
}

# The compiler wrapper beside VESK_EXPLORE, installed, or in the build tree.
wrapper=$(dirname "$explore")/vesk-explore-cc
[[ -x $wrapper ]] || wrapper=$(dirname "$explore")/cc/vesk-explore-cc
cd "$work"
expected=$(mktemp -p "$work")
actual=$(mktemp -p "$work")
while IFS= read -r line; do
  if [[ $line == '$ '* ]]; then
    command=${line#'$ '}
    command=${command/#cc /$cc }
    command=${command/#vesk-explore-cc /$wrapper }
    command=${command/#vesk-explore /$explore }
    command=${command//"/opt/vesk/bin/vesk-explore"/$explore}
    command=${command//"/home/you"/$work}
    echo "$line" >>"$actual"
    output=$(eval "$command" 2>/dev/null || true)
    output=${output//"$explore"//opt/vesk/bin/vesk-explore}
    output=${output//"$work"//home/you}
    [[ -z $output ]] || printf '%s\n' "$output" >>"$actual"
  fi
  echo "$line" >>"$expected"
done <console
if ! diff -u "$expected" "$actual"; then
  echo "readme_example.sh: the README's example prints otherwise" >&2
  exit 1
fi

# "Without `--spurious 1` all N schedules pass".
if [[ $section == *'Without `--spurious 1`'* ]]; then
  count=$(tr '\n' ' ' <<<"$section" | sed -n 's/.*Without `--spurious 1` all \([0-9]*\) schedules pass.*/\1/p')
  last=$("$explore" --check 'grep -qx ready=1' -- ./handoff | tail -n 1)
  if [[ -z $count || $last != "explored $count schedules, 0 failing (complete within bounds)" ]]; then
    echo "readme_example.sh: without --spurious, the README says ${count:-nothing}: $last" >&2
    exit 1
  fi
fi
echo "readme_example.sh: the example of $readme, section $heading, holds"
