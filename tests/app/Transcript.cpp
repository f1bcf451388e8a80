#include "Transcript.h"

#include <cstdlib>
#include <regex>

namespace vesk::test {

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
  static const std::regex kLine(
      "([1-9][0-9]*)(:gCounter = |: gCounter = )"
      "([1-9][0-9]*)");
  std::string ids[2];
  for (int i = 0; i < kLines; ++i) {
    const std::string& text = result.lines[i].text;
    std::smatch match;
    if (!std::regex_match(text, match, kLine)) {
      return failure("line " + std::to_string(i + 1) + " malformed: " + text);
    }
    if (match[3] != std::to_string(i + 1)) {
      return failure("line " + std::to_string(i + 1) + " out of turn: " + text);
    }
    const bool odd = i % 2 == 0;
    if (match[2] != (odd ? ":gCounter = " : ": gCounter = ")) {
      return failure("wrong separator in line " + std::to_string(i + 1));
    }
    std::string& id = ids[odd ? 0 : 1];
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
