/*
 * Debug-only body of checkResult; under NDEBUG the header's empty inline version replaces it.
 */
#include "PthreadResult.h"

#ifndef NDEBUG

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vesk {

void checkResult(const char* operation, int result, Misuse misuse,
                 int tolerated) {
  if (result == 0 || result == tolerated) {
    return;
  }
  // A default Misuse has result 0, which has already returned above, so it never matches.
  if (result == misuse.result && misuse.rule != nullptr) {
    std::fprintf(stderr, "vesk: %s: %s\n", operation, misuse.rule);
  } else {
    std::fprintf(stderr, "vesk: %s: pthread call failed: %s\n", operation,
                 std::strerror(result));
  }
  std::abort();
}

}  // namespace vesk

#endif
