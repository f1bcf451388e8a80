#include "Transcript.h"

#include <cstdlib>
#include <regex>

namespace vesk::test {

namespace {

const std::regex kLine(
    "([1-9][0-9]*)(:gCounter = |: gCounter = )([1-9][0-9]*)");

// Line `index` (from 0) carries the counter index + 1, from thread 1 with
// ":gCounter = " when that is odd, from thread 2 with ": gCounter = " else.
bool inTurn(const std::smatch& match, size_t index) {
  const bool odd = index % 2 == 0;
  return match[3] == std::to_string(index + 1) &&
         match[2] == (odd ? ":gCounter = " : ": gCounter = ");
}

}  // namespace

bool anyLineOutOfTurn(const std::vector<TimedLine>& lines) {
  std::smatch match;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!std::regex_match(lines[i].text, match, kLine) || !inTurn(match, i)) {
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
  if (result.lines.size() != kLines || !result.unterminated.empty()) {
    return failure("expected exactly 20 complete lines");
  }
  std::string ids[2];
  for (size_t i = 0; i < kLines; ++i) {
    const std::string& text = result.lines[i].text;
    std::smatch match;
    if (!std::regex_match(text, match, kLine) || !inTurn(match, i)) {
      return failure("line " + std::to_string(i + 1) + " out of turn: " + text);
    }
    std::string& id = ids[i % 2];
    if (id.empty()) {
      id = match[1];
    } else if (id != match[1]) {
      return failure("identifier changed in line " + std::to_string(i + 1));
    }
  }
  if (ids[0] == ids[1]) {
    return failure("both threads print the same identifier");
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::pair<std::string, std::string>> preloading(
    const std::string& library) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asanOptions = asan != nullptr ? std::string(asan) + ":" : "";
  asanOptions += "verify_asan_link_order=0";
  return {{"LD_PRELOAD", library}, {"ASAN_OPTIONS", asanOptions}};
}

}  // namespace vesk::test
