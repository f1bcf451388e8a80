// vesk-explore --gtest: lists PROGRAM's GoogleTest cases (PROGRAM ARGS
// --gtest_list_tests, without the runtime), explores each alone as
// PROGRAM ARGS --gtest_filter=CASE with the options' bounds, sums up in the
// manner of ctest and writes --junit's report. Returns the exit status: 0
// when no case failed, 1 when one did, 2 when one could not be explored.
// Faults before the first case, and in writing the report, throw SetupError.
#ifndef VESK_EXPLORE_SUITE_H
#define VESK_EXPLORE_SUITE_H

#include "Options.h"
#include "Runner.h"

namespace explore {

int exploreSuite(const Options& options, const Program& program);

}  // namespace explore

#endif  // VESK_EXPLORE_SUITE_H
