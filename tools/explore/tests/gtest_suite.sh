#!/usr/bin/env bash
# vesk-explore --gtest on Handoff.cpp's program, whose Handoff.LostWakeUp
# deadlocks at one preemption and Handoff.Predicate passes: the summary,
# its failure and replay lines, the replay line from another folder, the
# JUnit XML (parsed by python3's xml.etree), a filter, and a case that
# cannot be explored; and HANDOFF's build by vesk-explore-c++, whose
# Handoff.UnguardedFlag races, under --races fail and report.
#
#   gtest_suite.sh VESK_EXPLORE HANDOFF INSTRUMENTED_HANDOFF
set -uo pipefail
explore=$1 handoff=$2 instrumented=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}

# Runs vesk-explore with the arguments; sets rc, out and err.
run() {
  echo "running: $explore $*"
  timeout --kill-after=1 60 "$explore" "$@" >"$scratch/out" 2>"$scratch/err" </dev/null
  rc=$?
  out=$(<"$scratch/out") err=$(<"$scratch/err")
}

# The JUnit report $1: the cases (classname.name) with their failures and
# errors, one a line: `NAME ok`, `NAME failure MESSAGE | TEXT`, `NAME error
# MESSAGE`; then the totals of <testsuites>. Fails on XML that does not parse.
junit() {
  python3 - "$1" <<'EOF'
import sys
import xml.etree.ElementTree as tree
root = tree.parse(sys.argv[1]).getroot()
assert root.tag == "testsuites", root.tag
for suite in root.findall("testsuite"):
    for case in suite.findall("testcase"):
        assert case.get("classname") == suite.get("name")
        name = case.get("classname") + "." + case.get("name")
        failures = case.findall("failure")
        errors = case.findall("error")
        for failure in failures:
            print(name, "failure", failure.get("message"), "|",
                  failure.text.replace("\n", " | "))
        for error in errors:
            print(name, "error", error.get("message"))
        if not failures and not errors:
            print(name, "ok")
print("tests", root.get("tests"), "failures", root.get("failures"),
      "errors", root.get("errors"))
EOF
}

run --gtest --preemptions 1 --jobs 2 --junit "$scratch/report.xml" -- "$handoff"
[[ $rc -eq 1 ]] || fail "exit status $rc, expected 1"
grep -qx '50% tests passed, 1 tests failed out of 2' <<<"$out" ||
  fail "no line '50% tests passed, 1 tests failed out of 2'"
for name in Handoff.LostWakeUp Handoff.Predicate; do
  grep -qx "\[[12]/2\] $name" <<<"$out" || fail "no line for $name"
done
grep -qx 'explored [0-9]* schedules, 0 failing (complete within bounds)' <<<"$out" ||
  fail "no case's verdict is a success"
summary=$(sed -n '/^The following tests FAILED:$/,$p' "$scratch/out")
mapfile -t listed <<<"$summary"
[[ ${#listed[@]} -eq 4 && ${listed[1]} == $'\tHandoff.LostWakeUp' ]] ||
  fail "the failing tests are not Handoff.LostWakeUp alone: $summary"
failure=${listed[2]#$'\t  '} replay=${listed[3]#$'\t  '}
[[ $failure == "failure: deadlock: "*"; schedule "*"; 1 preemption" ]] ||
  fail "not a deadlock's failure line: $failure"
grep -qxF "$failure" <<<"$out" || fail "the case's own output lacks $failure"
[[ $replay == "replay: cd $(pwd -P) && $(realpath "$explore") --replay "*" -- $handoff --gtest_filter=Handoff.LostWakeUp" ]] ||
  fail "not the case's replay line: $replay"
mkdir "$scratch/elsewhere"
(cd "$scratch/elsewhere" && eval "${replay#replay: }") >"$scratch/replay" 2>&1 </dev/null
replayed=$?
[[ $replayed -eq 1 ]] || fail "the replay line: exit status $replayed, expected 1"
[[ $(grep '^failure: ' "$scratch/replay") == "$failure" ]] ||
  fail "the replay line ends with another failure: $(tail -n 2 "$scratch/replay")"
report=$(junit "$scratch/report.xml") || fail "the JUnit report does not parse"
expected="Handoff.LostWakeUp failure $failure | $failure | $replay
Handoff.Predicate ok
tests 2 failures 1 errors 0"
[[ $report == "$expected" ]] || fail "the JUnit report reads
$report
expected
$expected"

run --gtest --gtest_filter='Handoff.Pred*' --preemptions 1 --junit "$scratch/one.xml" -- "$handoff"
[[ $rc -eq 0 ]] || fail "Handoff.Pred*: exit status $rc, expected 0"
grep -qx '100% tests passed, 0 tests failed out of 1' <<<"$out" ||
  fail "Handoff.Pred*: no line '100% tests passed, 0 tests failed out of 1'"
[[ $(junit "$scratch/one.xml") == $'Handoff.Predicate ok\ntests 1 failures 0 errors 0' ]] ||
  fail "Handoff.Pred*: the JUnit report reads $(junit "$scratch/one.xml")"

# A program named by bytes that are no UTF-8 and a control character: the
# report is still XML.
odd=$scratch/$(printf 'hand\xffoff\x01')
ln -s "$handoff" "$odd"
run --gtest --gtest_filter='Handoff.Pred*' --junit "$scratch/odd.xml" -- "$odd"
[[ $rc -eq 0 ]] || fail "a program named by odd bytes: exit status $rc, expected 0"
[[ $(python3 -c 'import sys, xml.etree.ElementTree as tree
print(tree.parse(sys.argv[1]).getroot().get("name"))' "$scratch/odd.xml") == "$scratch/hand?off " ]] ||
  fail "a program named by odd bytes: the JUnit report does not parse or names it otherwise"

# Cases that cannot be explored: each one line on standard error, the
# others explored all the same, status 2.
run --gtest --memory races --junit "$scratch/errors.xml" -- "$handoff"
[[ $rc -eq 2 ]] || fail "--memory races: exit status $rc, expected 2"
grep -qx '0% tests passed, 2 tests failed out of 2' <<<"$out" ||
  fail "--memory races: no line '0% tests passed, 2 tests failed out of 2'"
mapfile -t lines <<<"$err"
[[ ${#lines[@]} -eq 2 && ${lines[0]} == "vesk-explore: Handoff.LostWakeUp: "*" is not built with vesk-explore-cc"* &&
  ${lines[1]} == "vesk-explore: Handoff.Predicate: "* ]] ||
  fail "--memory races: standard error reads $err"
[[ $(junit "$scratch/errors.xml" | tail -n 1) == 'tests 2 failures 0 errors 2' ]] ||
  fail "--memory races: the JUnit report reads $(junit "$scratch/errors.xml")"

# The race of an instrumented build, a failure and the first data race
# reported, each with its replay line.
for races in fail report; do
  prefix='failure: ' option=' --replay '
  [[ $races == fail ]] || prefix='' option=' --races report'
  run --gtest --races "$races" --gtest_filter=Handoff.UnguardedFlag:Handoff.Predicate \
    --junit "$scratch/races.xml" -- "$instrumented"
  [[ $rc -eq 1 ]] || fail "--races $races: exit status $rc, expected 1"
  mapfile -t listed < <(sed -n '/^The following tests FAILED:$/,$p' "$scratch/out")
  [[ ${#listed[@]} -eq 4 && ${listed[1]} == $'\tHandoff.UnguardedFlag' &&
    ${listed[2]} == $'\t  '$prefix"data-race: thread "*"Handoff.cpp:"* &&
    ${listed[3]} == $'\t  replay: '*"$option"*" -- $instrumented --gtest_filter=Handoff.UnguardedFlag" ]] ||
    fail "--races $races: the failing tests are not Handoff.UnguardedFlag's race: ${listed[*]}"
  [[ $(junit "$scratch/races.xml" | tail -n 1) == 'tests 2 failures 1 errors 0' ]] ||
    fail "--races $races: the JUnit report reads $(junit "$scratch/races.xml")"
done

exit "$failed"
