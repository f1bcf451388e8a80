// A schedule names one run: the choice points where it took an option
// other than the default one (option 0), as "POINT.OPTION" pairs joined by
// "-" in increasing order of POINT, or "default" when it took none. Every
// other choice point takes option 0, so the string is the whole run.
#ifndef VESK_EXPLORE_SCHEDULE_H
#define VESK_EXPLORE_SCHEDULE_H

#include <optional>
#include <string>
#include <vector>

#include "protocol.h"

namespace explore {

using Forced = std::vector<ExploreForced>;

std::string formatSchedule(const Forced& forced);

// The schedule of a run from its trace.
std::string scheduleOf(const std::vector<ExploreChoice>& choices);

// Nothing for a malformed string (also for points out of order).
std::optional<Forced> parseSchedule(const std::string& text);

}  // namespace explore

#endif  // VESK_EXPLORE_SCHEDULE_H
