/*
 * Turns forced choices into schedule text and back. Formatting keeps the order it is given, and
 * scheduleOf supplies rising points by walking the trace from its start. Parsing refuses text that
 * formatting would not write, so a run has just one spelling.
 */
#include "Schedule.h"

#include <cstdint>
#include <limits>

namespace explore {

namespace {

const char kDefault[] = "default";

// Reads a decimal number at `at`, no sign, no leading zero but "0".
std::optional<uint32_t> readNumber(const std::string& text, size_t& at) {
  const size_t start = at;
  uint64_t value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    value = value * 10 + static_cast<uint64_t>(text[at] - '0');
    // Testing after each digit keeps the 64-bit value from overflowing, however long the number:
    // it is below 2^32 before the next multiplication.
    if (value > std::numeric_limits<uint32_t>::max()) {
      return std::nullopt;
    }
    ++at;
  }
  if (at == start || (text[start] == '0' && at - start > 1)) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::string formatSchedule(const Forced& forced) {
  if (forced.empty()) {
    return kDefault;
  }
  std::string text;
  for (const ExploreForced& pair : forced) {
    if (!text.empty()) {
      text += '-';
    }
    text += std::to_string(pair.point);
    text += '.';
    text += std::to_string(pair.choice);
  }
  return text;
}

std::string scheduleOf(const std::vector<ExploreChoice>& choices) {
  Forced forced;
  // Chosen options 0, 2, 0, 1 give "1.2-3.1".
  for (size_t point = 0; point < choices.size(); ++point) {
    if (choices[point].chosen != 0) {
      forced.push_back({static_cast<uint32_t>(point), choices[point].chosen});
    }
  }
  return formatSchedule(forced);
}

std::optional<Forced> parseSchedule(const std::string& text) {
  Forced forced;
  if (text == kDefault) {
    return forced;
  }
  size_t at = 0;
  for (;;) {
    const std::optional<uint32_t> point = readNumber(text, at);
    if (!point || at >= text.size() || text[at] != '.') {
      return std::nullopt;
    }
    ++at;
    const std::optional<uint32_t> choice = readNumber(text, at);
    // "5.0" would name the default option, and "5.1-3.1" or "5.1-5.2" breaks the rising order. The
    // size limit is the one Runner::run enforces.
    if (!choice || *choice == 0 ||
        (!forced.empty() && forced.back().point >= *point) ||
        forced.size() == kExploreMaxForced) {
      return std::nullopt;
    }
    forced.push_back({*point, *choice});
    if (at == text.size()) {
      return forced;
    }
    if (text[at] != '-') {
      return std::nullopt;
    }
    ++at;
  }
}

}  // namespace explore
