// What strict turn-taking looks like in testTread's output: exactly 20
// lines, the counter 1 to 20 in rising order, odd values from one thread
// with ":gCounter = ", even values from another with ": gCounter = ",
// identifiers and values plain decimals. Shared by the test harness and by
// vesk_turn_check, the same rules as a command for scripts.
#ifndef VESK_TESTS_APP_TURN_TAKING_H
#define VESK_TESTS_APP_TURN_TAKING_H

#include <cstddef>
#include <string>
#include <vector>

namespace vesk::test {

constexpr size_t kLines = 20;

// Whether `line` (no newline) may stand at position `index`, counted from 0:
// well formed, with the counter index + 1 and the separator of that turn.
bool inTurn(const std::string& line, size_t index);

// Why `lines`, a complete output, is not strict turn-taking; empty when it
// is. Names the first line that breaks it.
std::string turnTakingFault(const std::vector<std::string>& lines);

}  // namespace vesk::test

#endif  // VESK_TESTS_APP_TURN_TAKING_H
