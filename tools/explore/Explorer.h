// The search: runs the program as the options ask, on one Runner per job,
// judges every run and reports as README.md says. Returns the exit status:
// 0 when no run failed, 1 when one did. Set-up faults throw SetupError.
#ifndef VESK_EXPLORE_EXPLORER_H
#define VESK_EXPLORE_EXPLORER_H

#include "Options.h"
#include "Runner.h"

namespace explore {

int explore(Options options, Program program);

}  // namespace explore

#endif  // VESK_EXPLORE_EXPLORER_H
