// What a run does out of the runtime's sight, read from /proc while the
// run goes on: a thread the runtime did not create, the thread with the
// turn asleep in a call that the runtime does not emulate (which no other
// thread can end, since none of them runs; while another thread runs, as
// one that is ending or starting does, the watch waits), or that thread
// running on without a call, as in a spin on memory the runtime does not
// see. A look that finds something counts only when the next one finds the
// same with no step between, so a call that ends by itself (the real join
// of a thread that is ending) is not taken for one; a thread that runs,
// only when it has run on through kRunningLooks looks and used the
// processor for kRunningSeconds since the first: on a loaded machine, where
// it gets less of the processor, it takes longer.
#ifndef VESK_EXPLORE_UNSEEN_H
#define VESK_EXPLORE_UNSEEN_H

#include <cstdint>
#include <optional>
#include <string>

#include "protocol.h"

namespace explore {

class UnseenWatch {
 public:
  // The looks after the first that a thread running without a call must
  // run on through.
  static constexpr int kRunningLooks = 3;
  // The processor time it must have used meanwhile: half of those looks.
  static constexpr double kRunningSeconds = 0.3;

  explicit UnseenWatch(const ExploreShared& shared) : shared(shared) {}

  // What the run does unseen, once the looks agree; empty otherwise.
  std::optional<std::string> look();

 private:
  struct Sight {
    std::string text;
    bool running = false;
    long long ticks = 0;  // the thread's processor time, running
  };

  std::optional<Sight> lookOnce(int32_t process) const;

  const ExploreShared& shared;
  std::optional<Sight> first;  // the first of the looks that agree
  int looks = 0;               // those after it
  uint32_t previousEvents = 0;
};

}  // namespace explore

#endif  // VESK_EXPLORE_UNSEEN_H
