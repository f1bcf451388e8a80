#!/usr/bin/env bash
# The tests vesk_explore_discover_tests() registered for Handoff.cpp's
# program in BUILD: each case once, as an exploration of that case alone.
#
#   gtest_discovered.sh BUILD VESK_EXPLORE HANDOFF
set -uo pipefail
build=$1 explore=$2 handoff=$3
timeout --kill-after=1 30 ctest --test-dir "$build" --show-only=json-v1 \
  -R '^explore[.]gtest[.]discovered[.]' | python3 -c '
import json, sys
explore, handoff = sys.argv[1:]
found = {test["name"]: test["command"] for test in json.load(sys.stdin)["tests"]}
expected = {}
for case in ("Handoff.LostWakeUp", "Handoff.Predicate"):
    expected["explore.gtest.discovered." + case] = [
        explore, "--preemptions", "1", "--timeout", "10", "--", handoff,
        "--gtest_filter=" + case]
if found != expected:
    sys.exit("FAILED: the tests registered are\n%s\nexpected\n%s" % (found, expected))
print("registered:", " ".join(sorted(found)))
' "$explore" "$handoff"
