// The picture of a replayed run (README.md, `--html`): one self-contained
// HTML page, with no resource from outside it, of a column per thread and a
// row per scheduling step (its call, object and call site; preemptions and
// unprompted wake-ups marked), each object in a colour of its own, then the
// failure: a deadlock's blocked threads with the cycle of their waits
// highlighted, a data race's two accesses with their stacks. Of a long run,
// the first and last steps and the marked or highlighted ones. Everything
// taken from the program is escaped. `maps` is the text of /proc/PID/maps
// of a process with the run's mappings, as for the trace.
#ifndef VESK_EXPLORE_HTML_H
#define VESK_EXPLORE_HTML_H

#include <ostream>
#include <string>

#include "Runner.h"

namespace explore {

struct Picture {
  std::string command;  // the program's command line, as given
  std::string schedule;
  std::string kind;  // the failure's kind, empty when the run passed
  std::string detail;
};

void writePage(std::ostream& out, const Picture& picture, const Run& run,
               const std::string& maps);

}  // namespace explore

#endif  // VESK_EXPLORE_HTML_H
