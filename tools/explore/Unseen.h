// What a run does out of the runtime's sight, read from /proc while the
// run goes on: a thread the runtime did not create, or the thread with the
// turn asleep in a call that the runtime does not emulate (which no other
// thread can end, since none of them runs; while another thread runs, as
// one that is ending or starting does, the watch waits). A look that finds
// something
// counts only when the next one finds the same with no step between, so a
// call that ends by itself (the real join of a thread that is ending) is
// not taken for one.
#ifndef VESK_EXPLORE_UNSEEN_H
#define VESK_EXPLORE_UNSEEN_H

#include <cstdint>
#include <optional>
#include <string>

#include "protocol.h"

namespace explore {

class UnseenWatch {
 public:
  explicit UnseenWatch(const ExploreShared& shared) : shared(shared) {}

  // What the run does unseen, once two looks agree; empty otherwise.
  std::optional<std::string> look();

 private:
  std::optional<std::string> lookOnce(int32_t process) const;

  const ExploreShared& shared;
  std::string previous;
  uint32_t previousEvents = 0;
};

}  // namespace explore

#endif  // VESK_EXPLORE_UNSEEN_H
