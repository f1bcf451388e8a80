/*
 * Judges a child's output against the turn rules, either as a whole after the run or line by line
 * while it is still going, and builds the environment for preloading a library.
 */
#include "Transcript.h"

#include <cstdlib>

#include "TurnTaking.h"

namespace vesk::test {

// Looks at value and separator only; changed identifiers and a wrong line count are left to
// turnTakingFault.
bool anyLineOutOfTurn(const std::vector<TimedLine>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!inTurn(lines[i].text, i)) {
      return true;
    }
  }
  return false;
}

::testing::AssertionResult isStrictTurnTaking(const ChildResult& result) {
  auto failure = [&result](const std::string& what) {
    return ::testing::AssertionFailure() << what << "\n" << describe(result);
  };
  if (!result.exited || result.exitStatus != 0) {
    return failure("the program did not exit with status 0");
  }
  if (!result.unterminated.empty()) {
    return failure("the last line has no newline");
  }
  std::vector<std::string> lines;
  lines.reserve(result.lines.size());
  for (const TimedLine& line : result.lines) {
    lines.push_back(line.text);
  }
  const std::string fault = turnTakingFault(lines);
  if (!fault.empty()) {
    return failure(fault);
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::pair<std::string, std::string>> preloading(
    const std::string& library) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // This value replaces the inherited ASAN_OPTIONS, so existing options are carried over: a=1
  // becomes a=1:verify_asan_link_order=0.
  std::string asanOptions = asan != nullptr ? std::string(asan) + ":" : "";
  asanOptions += "verify_asan_link_order=0";
  return {{"LD_PRELOAD", library}, {"ASAN_OPTIONS", asanOptions}};
}

}  // namespace vesk::test
