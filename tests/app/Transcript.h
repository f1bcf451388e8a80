// Checks on what testTread (or a copy of its protocol) printed.
#ifndef VESK_TESTS_APP_TRANSCRIPT_H
#define VESK_TESTS_APP_TRANSCRIPT_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"

namespace vesk::test {

constexpr size_t kLines = 20;

// A clean run: exit status 0 and exactly 20 lines, the counter 1 to 20 in
// rising order, odd values from one thread with ":gCounter = ", even values
// from another with ": gCounter = ", identifiers and values plain decimals.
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
