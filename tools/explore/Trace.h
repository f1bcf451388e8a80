// The trace of a replayed run, one line per scheduling step (README.md,
// `--trace`): its number, the thread, the call, the object, a result other
// than 0, and the call site as file:line where the module has debug
// information (addr2line), else as module+offset. `maps` is the text of
// /proc/PID/maps of a process with the run's mappings (the fork server).
#ifndef VESK_EXPLORE_TRACE_H
#define VESK_EXPLORE_TRACE_H

#include <ostream>
#include <string>
#include <vector>

#include "protocol.h"

namespace explore {

// A step's call as the trace names it (`mutex_lock`), and a result other
// than 0 by its errno name (`EBUSY`).
std::string callName(uint8_t call);
std::string resultName(int32_t result);

// Under --model rc11, each atomic load's line also says which store it
// read (`reads`), and marks one that is not the latest.
void printTrace(std::ostream& out, const std::vector<ExploreEvent>& events,
                const std::vector<ExploreRead>& reads, const std::string& maps);

}  // namespace explore

#endif  // VESK_EXPLORE_TRACE_H
