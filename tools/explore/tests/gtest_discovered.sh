#!/usr/bin/env bash
# The tests vesk_explore_discover_tests() registered for Handoff.cpp's
# program in BUILD: each case once, as an exploration of that case alone
# with CTest's TIMEOUT of PROPERTIES, the disabled case disabled.
#
#   gtest_discovered.sh BUILD VESK_EXPLORE HANDOFF
set -uo pipefail
build=$1 explore=$2 handoff=$3
timeout --kill-after=1 30 ctest --test-dir "$build" --show-only=json-v1 \
  -R '^explore[.]gtest[.]discovered[.]' | python3 -c '
import json, sys
explore, handoff = sys.argv[1:]
found = {}
for test in json.load(sys.stdin)["tests"]:
    properties = {p["name"]: p["value"] for p in test.get("properties", [])}
    found[test["name"]] = (test["command"], properties.get("DISABLED", False),
                           properties.get("TIMEOUT"))
bounds = ["--preemptions", "1", "--spurious", "1", "--timeout", "10",
          "--max-steps", "100000", "--", handoff, "--gtest_color=no"]
expected = {}
for case, options, disabled, timeout in (
        ("Handoff.LostWakeUp", bounds, False, 60),
        ("Handoff.Predicate", bounds, False, 60),
        ("Handoff.DISABLED_Fails", ["--", handoff], True, None)):
    expected["explore.gtest.discovered." + case] = (
        [explore] + options + ["--gtest_filter=" + case], disabled, timeout)
if found != expected:
    sys.exit("FAILED: the tests registered are\n%s\nexpected\n%s" % (found, expected))
print("registered:", " ".join(sorted(found)))
' "$explore" "$handoff"
