#!/usr/bin/env bash
# Measures the figures of tools/explore/README.md: for each fault planted in
# testTread (and the harmless look-alikes), how many schedules dfs, pct and
# random need to find it, next to the share of runs in which the random
# fault injector finds it.
#
#   tools/explore/tests/figures.sh [BUILD_DIR]     (default build/default)
#
# Takes about ten minutes; prints a Markdown table on standard output.
set -euo pipefail

build=${1:-build/default}
explore=$build/tools/explore/vesk-explore
fixtures=$build/tools/explore/tests
turnCheck=$build/tests/app/vesk_turn_check
injector=$build/tools/faultinject/libvesk_faultinject.so
testTread=$build/app/testTread
seeds=10      # per randomised strategy
runs=1000     # the most schedules a randomised strategy may try per seed
injected=50   # runs under the injector, per setting
parallel=4    # injected runs at a time
for file in "$explore" "$turnCheck" "$injector" "$testTread"; do
  [[ -x $file || -f $file ]] || { echo "figures.sh: $file is missing; build $build first" >&2; exit 2; }
done

# The planted programs: name, whether the turn check applies, what it is.
planted=(
  "if_for_while turns thread 1 waits with \`if\` for \`while\`"
  "notify_left_out turns thread 2 hands the turn over without a notify"
  "flag_after_unlock turns thread 1 hands the turn over after its guard let the lock go"
  "notify_then_let_go turns thread 1 notifies, lets the lock go and takes it again, then hands the turn over"
  "lock_order_opposite own two threads take two locks in opposite orders"
  "notify_before_flag turns harmless: notify before the flag, both under the lock"
  "notify_all turns harmless: \`notifyAll\` for \`notify\`"
  "lock_order_same own harmless: the two locks in the same order"
)

# The number of the first failing schedule of one vesk-explore command line
# and the kind of its failure (vesk-explore stops at the first failure and
# says `explored N schedules, 1 failing`, N counting the failing one), or
# "none in N" and how the exploration ended when no schedule fails.
firstFailure() {
  local out status
  out=$("$explore" "$@" 2>/dev/null) && status=0 || status=$?
  case $status in
    0) tail -n 1 <<<"$out" | sed -E 's/^explored ([0-9]+) schedules, 0 failing \((.*)\)$/none in \1, \2/' ;;
    1) echo "$(grep -o '^explored [0-9]* schedules, 1 failing' <<<"$out" | cut -d' ' -f2)" \
            "($(grep -o '^failure: [a-z-]*' <<<"$out" | cut -d' ' -f2))" ;;
    *) echo "figures.sh: vesk-explore $*: status $status" >&2; exit 2 ;;
  esac
}

# "median M (K/10 seeds)" of the first failures of a randomised strategy.
randomised() {
  local strategy=$1 program=$2 found=() seed index
  shift 2
  for ((seed = 1; seed <= seeds; ++seed)); do
    index=$(firstFailure --strategy "$strategy" --seed "$seed" --runs "$runs" "$@" -- "$program")
    [[ $index == none* ]] || found+=("${index%% *}")
  done
  if ((${#found[@]} == 0)); then
    echo "none in $runs (0/$seeds seeds)"
    return
  fi
  # Seeds that found nothing count as more than any that did.
  local sorted
  mapfile -t sorted < <(printf '%s\n' "${found[@]}" | sort -n)
  local middle=$(((seeds - 1) / 2))
  if ((middle < ${#sorted[@]})); then
    echo "${sorted[$middle]} (${#found[@]}/$seeds seeds)"
  else
    echo "> $runs (${#found[@]}/$seeds seeds)"
  fi
}

# One run under the injector: prints 1 when it went wrong (a status other
# than 0, a hang, or for testTread's variants output out of turn), else 0.
injectOne() {
  local program=$1 check=$2 seed=$3 out status
  shift 3
  out=$(env LD_PRELOAD="$injector" VESK_FI_SLEEP_FACTOR=0.01 VESK_FI_SEED="$seed" "$@" \
        timeout 5 "$program" 2>/dev/null) && status=0 || status=$?
  if ((status != 0)) || { [[ $check == turns ]] && ! "$turnCheck" <<<"$out" 2>/dev/null; }; then
    echo 1
  else
    echo 0
  fi
}
export -f injectOne
export injector turnCheck

injection() {
  local program=$1 check=$2 caught
  shift 2
  caught=$(seq "$injected" | xargs -P "$parallel" -I{} bash -c 'injectOne "$@"' _ \
             "$program" "$check" {} "$@" | grep -c '^1$') || true
  echo "$((caught * 100 / injected)) %"
}

echo "| planted | dfs | pct (median of $seeds seeds) | random (median of $seeds seeds) | injector, relock wake-ups | injector, timed wake-ups and noise |"
echo "|---|--:|--:|--:|--:|--:|"
for entry in "${planted[@]}"; do
  read -r name check what <<<"$entry"
  program=$fixtures/vesk_explore_$name
  # The program's own tests build this one.
  [[ $name == if_for_while ]] && program=$build/tests/app/vesk_planted_fault
  # With the points after releases, which the flag written after the unlock,
  # a data race, needs to show.
  bounds=(--preemptions 2 --spurious 1 --unseen-code interleave)
  [[ $check == turns ]] && bounds+=(--check "$turnCheck")
  # One job, so that the count is the place of the failure in dfs's order;
  # the look-alikes have nothing to find, and go faster on four.
  jobs=1
  [[ $what == harmless* ]] && jobs=4
  dfs=$(firstFailure "${bounds[@]}" --jobs "$jobs" -- "$program")
  pct=$(randomised pct "$program" "${bounds[@]}")
  random=$(randomised random "$program" "${bounds[@]}")
  relock=$(injection "$program" "$check" VESK_FI_SPURIOUS=0.5 VESK_FI_SPURIOUS_MODE=relock)
  timed=$(injection "$program" "$check" VESK_FI_SPURIOUS=0.5 VESK_FI_SPURIOUS_MODE=timed VESK_FI_NOISE=0.5)
  echo "| $what | $dfs | $pct | $random | $relock | $timed |"
done

