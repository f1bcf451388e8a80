#!/bin/sh
# Feeds vesk_turn_check a transcript in strict turns, passed through FILTER
# (a shell command, `cat` for none), and expects exit status STATUS.
#
#   turn_check_test.sh VESK_TURN_CHECK STATUS FILTER
checker=$1 status=$2 filter=$3
i=1
while [ "$i" -le 20 ]; do
  if [ $((i % 2)) -eq 1 ]; then
    echo "140001:gCounter = $i"
  else
    echo "140002: gCounter = $i"
  fi
  i=$((i + 1))
done | eval "$filter" | "$checker"
actual=$?
[ "$actual" -eq "$status" ] || { echo "exit status $actual, expected $status"; exit 1; }
