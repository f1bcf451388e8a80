#!/usr/bin/env bash
# Counts, under callgrind, the instructions that one lock+unlock pair through
# the guard, one notify and one notifyAll cost through vesk and through raw
# pthread calls, and fails when vesk's extra cost passes its bound.
#
#   bench/instruction_gate.sh BUILD_DIR | PATH/TO/DRIVER
#
# vesk_instruction_driver links the static library without link-time
# optimisation: 8 a pair (the out-of-line calls and the flag's two stores)
# and 1 a notify or notifyAll (the jump into pthread). A driver named *_lto
# is built with it, and is held at the floor: 2 a pair, the flag's stores,
# and 0 a notify. Given a build folder, the script runs every driver in it.
#
# The drivers must come from a Release build; this script builds nothing.
# Each figure is the difference between a run of N and one of 2N operations,
# divided by N, so start-up and the driver's own set-up cancel out. It
# includes the loop's own counting and branch, which is the same for both.
set -euo pipefail
shopt -s inherit_errexit

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR | PATH/TO/DRIVER" >&2
  exit 2
fi
drivers=("$1")
if [[ -d $1 ]]; then
  drivers=("$1/bench/vesk_instruction_driver")
  if [[ -x $1/bench/vesk_instruction_driver_lto ]]; then
    drivers+=("$1/bench/vesk_instruction_driver_lto")
  fi
fi
for driver in "${drivers[@]}"; do
  if [[ ! -x $driver ]]; then
    echo "$0: no driver at $driver" >&2
    exit 2
  fi
done
command -v valgrind >/dev/null || { echo "$0: valgrind is not installed" >&2; exit 2; }

readonly n=20000
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# Instructions that the whole process executes for "$driver" IMPL OPERATION
# COUNT.
instructions() {
  if ! valgrind --tool=callgrind --callgrind-out-file=/dev/null \
      "$driver" "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "$0: the driver failed: $*" >&2
    exit 2
  fi
  local count
  count=$(sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$log")
  if [[ -z $count ]]; then
    cat "$log" >&2
    echo "$0: callgrind reported no instruction count" >&2
    exit 2
  fi
  echo "$count"
}

per_operation() {
  local once twice
  once=$(instructions "$1" "$2" "$n")
  twice=$(instructions "$1" "$2" "$((2 * n))")
  awk -v a="$once" -v b="$twice" -v n="$n" 'BEGIN { printf "%.2f", (b - a) / n }'
}

failed=0
for driver in "${drivers[@]}"; do
  if [[ $driver == *_lto ]]; then
    bounds=(lock_unlock:2 notify:0 notify_all:0)
  else
    bounds=(lock_unlock:8 notify:1 notify_all:1)
  fi
  echo "$driver"
  printf '  %-12s %8s %8s %9s %8s\n' operation raw vesk vesk-raw allowed
  for entry in "${bounds[@]}"; do
    operation=${entry%%:*}
    allowed=${entry##*:}
    raw=$(per_operation raw "$operation")
    vesk=$(per_operation vesk "$operation")
    verdict=$(awk -v r="$raw" -v v="$vesk" -v a="$allowed" \
      'BEGIN { d = v - r; printf "%+.2f %s", d, (d > a + 0.005 ? "FAIL" : "ok") }')
    printf '  %-12s %8s %8s %9s %8s  %s\n' "$operation" "$raw" "$vesk" \
      "${verdict% *}" "$allowed" "${verdict#* }"
    [[ ${verdict#* } == ok ]] || failed=1
  done
done
echo "instructions per operation under callgrind, from runs of N=$n and 2N"

if [[ $failed -ne 0 ]]; then
  echo "$0: vesk costs more instructions than its bound over raw pthread" >&2
  exit 1
fi
