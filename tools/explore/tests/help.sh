#!/usr/bin/env bash
# -h and --help print every option of the README's table of options with
# its meaning, on standard output, with status 0; --version the version.
#
#   help.sh VESK_EXPLORE README VERSION
set -uo pipefail
explore=$1 readme=$2 version=$3
failed=0
fail() { echo "FAILED: $*"; failed=1; }

help=$("$explore" --help)
[[ $? -eq 0 ]] || fail "--help: status not 0"
short=$("$explore" -h)
[[ $? -eq 0 && $short == "$help" ]] || fail "-h does not print what --help prints"
options=$(sed -n 's/^| `\(--[a-z-]*\)[ `].*/\1/p' "$readme" | sort -u)
[[ -n $options ]] || fail "no options found in $readme"
for option in $options; do
  grep -q -- "^  $option[ ,]\|^  -h, $option " <<<"$help" ||
    fail "--help does not explain $option"
done
[[ $("$explore" --version) == "vesk-explore $version" ]] ||
  fail "--version prints: $("$explore" --version)"
exit "$failed"
