// Checks on what testTread (or a copy of its protocol) printed.
#ifndef VESK_TESTS_APP_TRANSCRIPT_H
#define VESK_TESTS_APP_TRANSCRIPT_H

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "TurnTaking.h"

namespace vesk::test {

// A clean run: exit status 0 and output in strict turns (TurnTaking.h).
::testing::AssertionResult isStrictTurnTaking(const ChildResult& result);

// True when `lines` already break the turns (a wrong value or separator),
// so the run cannot end clean.
bool anyLineOutOfTurn(const std::vector<TimedLine>& lines);

// Environment that preloads `library` into the child. A sanitizer runtime
// linked into the child is then no longer the first library loaded, which
// AddressSanitizer refuses unless told otherwise.
std::vector<std::pair<std::string, std::string>> preloading(
    const std::string& library);

}  // namespace vesk::test

#endif  // VESK_TESTS_APP_TRANSCRIPT_H
