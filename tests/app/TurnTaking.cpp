/*
 * Checks lines against the turn pattern one at a time, then the output as a whole for its length
 * and its two identifiers.
 */
#include "TurnTaking.h"

#include <regex>

namespace vesk::test {

namespace {

const std::regex kLine(
    "([1-9][0-9]*)(:gCounter = |: gCounter = )([1-9][0-9]*)");

bool matchInTurn(const std::string& line, size_t index, std::smatch& match) {
  // Index 0 is the first line, with value 1, so even indexes carry odd values.
  const bool odd = index % 2 == 0;
  return std::regex_match(line, match, kLine) &&
         match[3] == std::to_string(index + 1) &&
         match[2] == (odd ? ":gCounter = " : ": gCounter = ");
}

}  // namespace

bool inTurn(const std::string& line, size_t index) {
  std::smatch match;
  return matchInTurn(line, index, match);
}

std::string turnTakingFault(const std::vector<std::string>& lines) {
  std::string ids[2];
  // Stops at kLines so that surplus lines are reported by the count below. An empty id means none
  // seen yet, as kLine requires at least one digit.
  for (size_t i = 0; i < lines.size() && i < kLines; ++i) {
    std::smatch match;
    if (!matchInTurn(lines[i], i, match)) {
      return "line " + std::to_string(i + 1) + " out of turn: " + lines[i];
    }
    std::string& id = ids[i % 2];
    if (id.empty()) {
      id = match[1];
    } else if (id != match[1]) {
      return "identifier changed in line " + std::to_string(i + 1);
    }
  }
  if (lines.size() != kLines) {
    return "expected exactly 20 lines, got " + std::to_string(lines.size());
  }
  if (ids[0] == ids[1]) {
    return "both threads print the same identifier";
  }
  return "";
}

}  // namespace vesk::test
