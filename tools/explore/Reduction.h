// dfs with partial-order reduction: source-DPOR with sleep sets. Each run's
// trace gives its happens-before order (dependence.h); every race it holds,
// two dependent steps of different threads that could have run the other
// way round, asks for one more branch before the first step: a thread that
// can start the reversed order. A run that ended the process holds, after
// its end, the step each other live thread had pending: the end races
// with those that could have run then, and those that could not race with
// the steps before the end. The tree of choice points explored so far
// keeps, per choice point, the options started and the threads asleep, so
// that no order already covered is run again; a subtree that no branch
// waiting or in flight lies in is dropped. Without a bound the search is
// depth first. With a preemption bound no thread sleeps, branches are run
// by their preemptions, fewest first, and since two schedules of one order
// may cost different preemptions, a race also asks for a branch where the
// other order may cost fewer: where the first step's thread got the turn
// (bounded POR, Coons et al.), at each clock jump in that thread's run of
// turns, where the run of turns before it began when its run holds a
// time-out or a sleep's end or that run ended in a condition wait, before
// the unlock a lock waited for, before the taking that held a lock's
// mutex when it began to wait, and for each step a time-out depends on
// while it was pending; and there a branch of another thread that can
// start the reversal stands in for none of the later step's thread.
// Not thread-safe: the driver calls it under its own lock.
#ifndef VESK_EXPLORE_REDUCTION_H
#define VESK_EXPLORE_REDUCTION_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "Runner.h"

namespace explore {

// What one run's trace says, found without the tree.
struct Analysis {
  bool complete = true;  // false: too long a run to order
  struct Backtrack {
    uint32_t event;                  // before this step, or earlier
    std::vector<uint16_t> initials;  // threads that may start the reversal
    uint16_t preferred;
    std::vector<uint16_t> steps;  // the threads of the reversed order
  };
  std::vector<Backtrack> backtracks;
  uint64_t trace = 0;  // the same for two runs of one happens-before order
};

// `bounded`: add the branches a preemption bound needs. `boundedOrder`:
// the search has a preemption bound, reduced or not; the happens-before
// order is the one dependence.h gives under a bound.
Analysis analyse(const Run& run, bool bounded, bool boundedOrder);

struct Branch {
  Forced forced;
  std::vector<ExploreEvent> sleeping;
  std::vector<uint16_t> follow;
  uint32_t level = 0;  // the most preemptions the run may take
};

class Tree {
 public:
  // `bounded`: preemptionBound bounds the search (no sleep sets then).
  // `below`: the tree of the runs that take these choices, and no other
  // before the last of them; the first branch is the run that forces them,
  // and with a bound every branch may take all of it.
  Tree(uint32_t preemptionBound, uint32_t wakeUpBound, bool bounded,
       Forced below = {});
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Enters `run`, made from `branch`, and the branches it asks for.
  void add(const Branch& branch, const Run& run, const Analysis& analysis);

  // The next branch of the current level; the first is the run that forces
  // no choice.
  std::optional<Branch> take();
  bool empty() const { return ready.empty(); }

  // Moves to the next level that has branches; false when none is left.
  // Only once no run of the current level is in flight.
  bool nextLevel();

 private:
  struct Node;
  struct Waiting {
    Node* node;
    uint32_t option;
    std::vector<uint16_t> follow;
  };
  static void destroy(std::unique_ptr<Node> subtree);
  void request(Node& node, uint32_t option, std::vector<uint16_t> follow);
  void start(Node& node, uint32_t option, std::vector<uint16_t> follow);

  uint32_t preemptionBound;
  uint32_t wakeUpBound;
  bool bounded;
  Forced below;
  uint32_t level = 0;
  std::unique_ptr<Node> top;
  std::vector<Branch> ready;
  std::map<uint32_t, std::vector<Waiting>> deferred;
};

}  // namespace explore

#endif  // VESK_EXPLORE_REDUCTION_H
