#!/usr/bin/env bash
# Explores one program completely with --jobs 1 and with --jobs 3: both must
# report the same number of schedules, none failing, so that the jobs share
# the space without losing or repeating a schedule.
#
#   same_with_jobs.sh VESK_EXPLORE [OPTIONS...] -- PROGRAM [ARGS...]
set -uo pipefail
explore=$1
shift
one=$("$explore" --jobs 1 "$@" 2>/dev/null | tail -n 1)
three=$("$explore" --jobs 3 "$@" 2>/dev/null | tail -n 1)
echo "--jobs 1: $one"
echo "--jobs 3: $three"
[[ $one == *", 0 failing (complete within bounds)" && $one == "$three" ]]
