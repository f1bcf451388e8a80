// The search: runs the program as the options ask, on one Runner per job,
// judges every run and reports as README.md says. Returns the exit status:
// 0 when no run failed, 1 when one did. Set-up faults throw SetupError.
#ifndef VESK_EXPLORE_EXPLORER_H
#define VESK_EXPLORE_EXPLORER_H

#include <cstdint>
#include <string>

#include "Options.h"
#include "Runner.h"

namespace explore {

// What an exploration ended with, for a caller that sums many up: the last
// line, and when it failed the failure line (or the first data race of
// --races report) and its replay line.
struct Outcome {
  uint64_t schedules = 0;
  std::string verdict;
  std::string failure;
  std::string replay;
};

int explore(Options options, Program program, Outcome* outcome = nullptr);

}  // namespace explore

#endif  // VESK_EXPLORE_EXPLORER_H
