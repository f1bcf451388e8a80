#include "Reduction.h"

#include <errno.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include "dependence.h"

namespace explore {

namespace {

constexpr uint64_t kMostClockEntries = uint64_t{1} << 26U;

uint64_t mixed(uint64_t value) {
  value ^= value >> 33U;
  value *= 0xFF51AFD7ED558CCDULL;
  value ^= value >> 33U;
  value *= 0xC4CEB9FE1A85EC53ULL;
  return value ^ (value >> 33U);
}

// Steps that wait for a release of their object by its holder: a mutex's,
// or an untimed lock of an rwlock or a spin lock. (A semaphore's wait may
// come before a post when the count allows.)
bool acquires(const ExploreEvent& step) {
  if (step.call == kCallRwlockRead || step.call == kCallRwlockWrite ||
      step.call == kCallSpinLock) {
    return step.timed == 0 && (step.use & kExploreUseTry) == 0;
  }
  return step.call == kCallMutexLock || step.call == kCallCondWake;
}

// A wait's wake-up takes the mutex again whatever it returns (a time-out
// too); EOWNERDEAD: a robust mutex taken, its last holder ended.
bool tookLock(const ExploreEvent& step) {
  switch (step.call) {
    case kCallCondWake:
      return true;
    case kCallMutexLock:
    case kCallMutexTrylock:
    case kCallRwlockRead:
    case kCallRwlockWrite:
    case kCallSpinLock:
      return step.result == 0 || step.result == EOWNERDEAD;
    default:
      return false;
  }
}

// The object a step lets go of, or 0.
uint64_t released(const ExploreEvent& step) {
  switch (step.call) {
    case kCallMutexUnlock:
    case kCallRwlockUnlock:
    case kCallSpinUnlock:
    case kCallAfterRelease:
      return step.object;
    case kCallCondWait:
      return step.partner;
    default:
      return 0;
  }
}

// Steps that move or read the virtual clock touch it as one more object.
constexpr uint64_t kVirtualClock = 1;

std::array<uint64_t, 3> objectsOf(const ExploreEvent& step) {
  return {step.object, step.partner,
          exploreMovesTime(&step) ? kVirtualClock : 0};
}

// Vector clocks over one trace: clock(i)[u] is how many steps of thread u
// happen before step i or are it.
class Clocks {
 public:
  Clocks(size_t events, uint32_t threads)
      : threads(threads), entries(events * threads) {}

  uint32_t* row(size_t event) { return &entries[event * threads]; }

  void join(std::vector<uint32_t>& into, size_t event) {
    const uint32_t* from = row(event);
    for (uint32_t u = 0; u < threads; ++u) {
      into[u] = std::max(into[u], from[u]);
    }
  }

 private:
  uint32_t threads;
  std::vector<uint32_t> entries;
};

// The index of the step that ended the process, or the trace's length.
size_t endOf(const Run& run) {
  for (size_t i = run.events.size(); i-- > 0;) {
    if (run.events[i].call == kCallEnd) {
      return i;
    }
  }
  return run.events.size();
}

// When the process ended with other threads live, the trace and each one's
// pending step after it: the end races with them as with steps. Else none.
std::vector<ExploreEvent> withPending(const Run& run) {
  std::vector<ExploreEvent> events;
  if (!run.pending.empty() && endOf(run) < run.events.size()) {
    events = run.events;
    events.insert(events.end(), run.pending.begin(), run.pending.end());
  }
  return events;
}

class Analyser {
 public:
  Analyser(const Run& run, bool bounded, bool boundedOrder)
      : joined(withPending(run)),
        events(joined.empty() ? run.events : joined),
        steps(run.events.size()),
        end(endOf(run)),
        canRunAtEnd(events.size() - steps),
        bounded(bounded),
        release(exploreReleaseDependence(boundedOrder ? 1 : 0,
                                         run.memory == kMemoryRaces ? 1 : 0)),
        threads(threadsOf(events)),
        clocks(events.size(), threads),
        position(events.size()),
        last(threads, -1),
        createdBy(threads, -1),
        candidates(threads, -1),
        everything(threads, -1),
        creating(threads, -1),
        own(threads),
        others(threads),
        reversed(threads),
        first(threads) {
    // The threads that could run at the end: the options of its choice.
    for (size_t point = run.choices.size(); point-- > 0 &&
                                            steps < events.size() &&
                                            run.choices[point].event >= end;) {
      const ExploreChoice& choice = run.choices[point];
      if (choice.kind == kChoiceRun && choice.event == end) {
        for (uint32_t option = 0; option < choice.spuriousFrom; ++option) {
          const uint16_t t = run.optionThreads[choice.threadsAt + option];
          for (size_t at = steps; at < events.size(); ++at) {
            canRunAtEnd[at - steps] =
                canRunAtEnd[at - steps] || events[at].thread == t;
          }
        }
      }
    }
  }

  Analysis analyse() {
    Analysis analysis;
    uint32_t creates = 0;
    for (size_t i = 0; i < steps; ++i) {
      if (i == end) {
        pendingSteps(false, analysis);
      }
      const ExploreEvent& step = events[i];
      const uint16_t t = step.thread;
      place(i, t);
      horizon = i;
      races(i, analysis);
      if (bounded) {
        raceWithHolder(i, analysis);
        pendingTimeOuts(i, analysis);
        rivalSemWaits(i, analysis);
      }
      if (step.call == kCallCreate && ++creates < threads) {
        createdBy[creates] = static_cast<int64_t>(i);
      }
      if (exploreTouchesAll(&step, release)) {
        everything[t] = static_cast<int64_t>(i);
      } else if (step.call == kCallCreate) {
        creating[t] = static_cast<int64_t>(i);
      }
      if (!exploreTouchesAll(&step, release)) {
        for (const uint64_t object : objectsOf(step)) {
          if (object != 0) {
            Touched& touched = byObject[object];
            if (touched.latest.empty()) {
              touched.latest.assign(size_t{threads} * kExploreKinds, -1);
              touched.locked.assign(threads, -1);
              touched.unlocked.assign(threads, -1);
            }
            const uint32_t slot =
                uint32_t{t} * kExploreKinds + exploreKind(&step);
            if (touched.latest[slot] < 0) {
              touched.slots.push_back(slot);
            }
            touched.latest[slot] = static_cast<int64_t>(i);
            if (tookLock(step) && object == step.object) {
              touched.locked[t] = static_cast<int64_t>(i);
            }
            if (released(step) == object && step.call != kCallAfterRelease &&
                step.call != kCallCondWait) {
              touched.unlocked[t] = static_cast<int64_t>(i);
            }
            if ((tookLock(step) && object == step.object) ||
                (released(step) == object && step.call != kCallAfterRelease)) {
              touched.history.push_back(static_cast<int64_t>(i));
            }
          }
        }
      }
      last[t] = static_cast<int64_t>(i);
      uint64_t hash = mixed(step.thread ^ (uint64_t{position[i]} << 16U) ^
                            (uint64_t{step.call} << 48U));
      hash = mixed(hash ^ step.object) + mixed(hash ^ step.partner) +
             mixed(hash ^ static_cast<uint32_t>(step.result)) +
             mixed(hash ^ (uint64_t{step.use} << 32U));
      for (uint32_t u = 0; u < threads; ++u) {
        hash = mixed(hash + own[u]);
      }
      analysis.trace += hash;
    }
    pendingSteps(true, analysis);
    return analysis;
  }

 private:
  static uint32_t threadsOf(const std::vector<ExploreEvent>& events) {
    uint32_t count = 1;
    for (const ExploreEvent& step : events) {
      count = std::max<uint32_t>(count, step.thread + 1U);
    }
    return count;
  }

  // The pending steps, as if each came next: one that could run when the
  // process ended after all the trace, so that it races with the end; one
  // that could not, before the end, which no reversal puts after it.
  // Step i, of thread t, takes its place in its thread and its clock.
  void place(size_t i, uint16_t t) {
    position[i] = last[t] >= 0 ? position[last[t]] + 1 : 1;
    findCandidates(i);
    std::fill(own.begin(), own.end(), 0);
    joinPredecessors(i, own, threads);
    own[t] = position[i];
    std::copy(own.begin(), own.end(), clocks.row(i));
  }

  void pendingSteps(bool canRun, Analysis& analysis) {
    horizon = canRun ? steps : end;
    for (size_t i = steps; i < events.size(); ++i) {
      if (canRunAtEnd[i - steps] != canRun) {
        continue;
      }
      const uint16_t t = events[i].thread;
      place(i, t);
      races(i, analysis);
      if (bounded && canRun) {
        startsInLastTurns(t, analysis);
      }
    }
  }

  // Under a bound, a thread that could run at the end may also start at
  // any point of the ending thread's last run of turns: where that thread
  // then blocks it again, the switch back costs no preemption, and the end
  // cuts it off there.
  void startsInLastTurns(uint16_t thread, Analysis& analysis) const {
    const uint16_t ender = events[end].thread;
    for (size_t at = end; at > 0 && events[at - 1].thread == ender;) {
      --at;
      analysis.backtracks.push_back(Analysis::Backtrack{
          static_cast<uint32_t>(at), {thread}, thread, {thread}});
    }
  }

  // The step after k among those that come before i: the trace's up to the
  // horizon, then i.
  size_t after(size_t k, size_t i) const {
    return k + 1 >= horizon ? i : k + 1;
  }

  // Per other thread, its latest step before i dependent with step i.
  void findCandidates(size_t i) {
    const ExploreEvent& step = events[i];
    std::fill(candidates.begin(), candidates.end(), -1);
    if (exploreTouchesAll(&step, release)) {
      for (uint32_t u = 0; u < threads; ++u) {
        if (u != step.thread) {
          candidates[u] = last[u];
        }
      }
      return;
    }
    const auto consider = [&](uint32_t u, int64_t at) {
      if (u != step.thread && at > candidates[u] &&
          exploreDependent(&events[static_cast<size_t>(at)], &step, release)) {
        candidates[u] = at;
      }
    };
    // Per thread and kind of step, so that a later step of a thread that
    // is independent of step i hides no earlier one that is dependent.
    for (const uint64_t object : objectsOf(step)) {
      if (object != 0) {
        const auto found = byObject.find(object);
        if (found != byObject.end()) {
          const Touched& touched = found->second;
          for (const uint32_t slot : touched.slots) {
            consider(slot / kExploreKinds, touched.latest[slot]);
          }
        }
      }
    }
    for (uint32_t u = 0; u < threads; ++u) {
      consider(u, everything[u]);
      if (step.call == kCallCreate) {
        consider(u, creating[u]);
      }
    }
  }

  // Joins into `clock` what orders step i other than its dependent steps
  // of other threads: its thread's previous step, or its create; and the
  // candidates of every thread but `except`.
  void joinPredecessors(size_t i, std::vector<uint32_t>& clock,
                        uint32_t except) {
    const uint16_t t = events[i].thread;
    if (last[t] >= 0) {
      clocks.join(clock, static_cast<size_t>(last[t]));
    } else if (createdBy[t] >= 0) {
      clocks.join(clock, static_cast<size_t>(createdBy[t]));
    }
    for (uint32_t u = 0; u < threads; ++u) {
      if (u != except && candidates[u] >= 0) {
        clocks.join(clock, static_cast<size_t>(candidates[u]));
      }
    }
  }

  // A lock or trylock is pending from its thread's previous step on, behind
  // the taking of its mutex that holds it then, if any. The order with it
  // before that taking is a race DPOR sees only once the takings after it
  // are reversed, each a preemption more; under a bound it may lie within
  // the bound only when branched for from that taking.
  void raceWithHolder(size_t i, Analysis& analysis) {
    const ExploreEvent& step = events[i];
    if (step.call != kCallMutexLock && step.call != kCallMutexTrylock) {
      return;
    }
    const uint16_t t = step.thread;
    const int64_t previous = last[t];
    std::fill(reversed.begin(), reversed.end(), 0);
    if (previous >= 0) {
      clocks.join(reversed, static_cast<size_t>(previous));
    } else if (createdBy[t] >= 0) {
      clocks.join(reversed, static_cast<size_t>(createdBy[t]));
    }
    reversed[t] = position[i];
    const auto found = byObject.find(step.object);
    if (found == byObject.end()) {
      return;
    }
    const std::vector<int64_t>& history = found->second.history;
    auto at = std::lower_bound(history.begin(), history.end(), previous);
    if (at != history.begin()) {
      const auto holding = static_cast<size_t>(*(at - 1));
      if (events[holding].thread != t && tookLock(events[holding])) {
        analysis.backtracks.push_back(reversal(holding, i));
      }
    }
  }

  void races(size_t i, Analysis& analysis) {
    const ExploreEvent& step = events[i];
    for (uint32_t u = 0; u < threads; ++u) {
      if (candidates[u] < 0) {
        continue;
      }
      const auto j = static_cast<size_t>(candidates[u]);
      const ExploreEvent& before = events[j];
      // A join cannot come before the exit it waits for, nor a wake-up
      // before its notify: their reversals are other branches.
      if ((step.call == kCallJoin && before.call == kCallExit) ||
          (step.call == kCallCondWake && (before.call == kCallCondSignal ||
                                          before.call == kCallCondBroadcast))) {
        continue;
      }
      std::fill(others.begin(), others.end(), 0);
      joinPredecessors(i, others, u);
      const uint64_t mutex = released(before);
      const bool blocked = acquires(step) && mutex == step.object &&
                           !exploreTouchesAll(&step, release);
      if (!blocked || before.call == kCallAfterRelease) {
        race(j, i, analysis);
      }
      if (blocked) {
        // A lock waits for the release: the order to reverse is of the two
        // takings of the lock. A timed lock may also come before the
        // release and time out.
        const Touched& touched = byObject[mutex];
        const int64_t taken = touched.locked[u];
        if (taken >= 0) {
          race(static_cast<size_t>(taken), i, analysis);
        }
        // Under a bound, the lock's thread may also run up to it before the
        // unlock and wait there: the same order, but the switch back is
        // free. (A wait blocks its own thread: the switch after it is.)
        if (bounded && touched.unlocked[u] >= 0) {
          race(static_cast<size_t>(touched.unlocked[u]), i, analysis);
        }
        if (step.call == kCallMutexLock && step.timed != 0) {
          const int64_t release =
              before.call == kCallAfterRelease
                  ? touched.latest[size_t{u} * kExploreKinds + kCallMutexUnlock]
                  : candidates[u];
          if (release >= 0) {
            race(static_cast<size_t>(release), i, analysis);
          }
        }
      }
    }
  }

  // Steps j and i race unless `others`, the order of i without j's
  // thread's direct edge, already puts j before i.
  void race(size_t j, size_t i, Analysis& analysis) {
    const uint16_t u = events[j].thread;
    if (others[u] >= position[j]) {
      return;
    }
    reversed = others;
    reversed[events[i].thread] = position[i];
    if (bounded) {
      cheaper(j, i, analysis);
    }
    analysis.backtracks.push_back(reversal(j, i));
  }

  // Under a bound, where the reversal of j and i may cost fewer
  // preemptions than before j: where j's thread got the turn, with what
  // the steps after that point allow; at each time-out or sleep's end in
  // its run of turns before j, where the clock jumped and every thread
  // whose deadline came could go on, the turn free among them if j's
  // thread had yielded or slept; and where the run of turns before began
  // when j's run holds a time-out or a sleep's end, which comes once no
  // thread can go on, with the turn of the thread that blocked last, or
  // when that run ended in a wait on a condition: i's thread run there
  // may block behind the mutex the wait lets go of, so that the switch
  // back is free.
  void cheaper(size_t j, size_t i, Analysis& analysis) {
    const uint16_t u = events[j].thread;
    size_t start = j;
    while (start > 0 && events[start - 1].thread == u) {
      --start;
    }
    if (start != j) {
      analysis.backtracks.push_back(reversal(start, i));
    }
    for (size_t k = start + 1; k < j; ++k) {
      if (events[k].call == kCallSleep || events[k].result == ETIMEDOUT) {
        analysis.backtracks.push_back(reversal(k, i));
      }
    }
    bool timedOut = false;
    for (size_t k = start; k <= j; ++k) {
      timedOut = timedOut || events[k].result == ETIMEDOUT ||
                 events[k].call == kCallSleep;
    }
    if (start > 0 && (timedOut || events[start - 1].call == kCallCondWait)) {
      size_t before = start - 1;
      while (before > 0 &&
             events[before - 1].thread == events[start - 1].thread) {
        --before;
      }
      analysis.backtracks.push_back(reversal(before, i));
    }
  }

  // Each other thread's step since the previous step of step i's thread
  // that `races` picks could have come after step i: a race that later
  // steps of that thread may hide.
  template <typename Races>
  void sincePrevious(size_t i, Analysis& analysis, Races races) {
    const uint16_t t = events[i].thread;
    const int64_t previous = last[t];
    if (previous < 0) {
      return;
    }
    std::fill(reversed.begin(), reversed.end(), 0);
    clocks.join(reversed, static_cast<size_t>(previous));
    reversed[t] = position[i];
    for (auto k = static_cast<size_t>(previous + 1); k < i; ++k) {
      if (events[k].thread != t && races(events[k])) {
        cheaper(k, i, analysis);
        analysis.backtracks.push_back(reversal(k, i));
      }
    }
  }

  // A time-out is pending from its thread's previous step on: each other
  // thread's step meanwhile that it depends on could have come after it,
  // a race that later steps of that thread hide (another thread's
  // time-out, or a step that took what the wait waited for while it could
  // still go on).
  void pendingTimeOuts(size_t i, Analysis& analysis) {
    const ExploreEvent& step = events[i];
    if (step.result != ETIMEDOUT) {
      return;
    }
    sincePrevious(i, analysis, [&](const ExploreEvent& other) {
      return exploreDependent(&other, &step, release) != 0;
    });
  }

  // A semaphore wait that took a count is pending from its thread's
  // previous step on: each other thread's wait on that semaphore meanwhile
  // that took one could have found the count gone. Under a bound every
  // semaphore step depends on every step, so later steps of that thread,
  // ordered before this wait, hide the race.
  void rivalSemWaits(size_t i, Analysis& analysis) {
    const ExploreEvent& step = events[i];
    if (step.call != kCallSemWait || step.result != 0) {
      return;
    }
    sincePrevious(i, analysis, [&](const ExploreEvent& rival) {
      return rival.call == kCallSemWait && rival.object == step.object &&
             rival.result == 0;
    });
  }

  // The order with step i before step j and the steps of j's thread after
  // it: the steps after j not ordered after it, then i. The threads whose
  // first step among them follows none of the others' are the initials.
  Analysis::Backtrack reversal(size_t j, size_t i) {
    const uint16_t u = events[j].thread;
    std::fill(first.begin(), first.end(), -1);
    Analysis::Backtrack backtrack{
        static_cast<uint32_t>(j), {}, events[i].thread, {}};
    for (size_t k = after(j, i);; k = after(k, i)) {
      const uint16_t w = events[k].thread;
      if (k == i || clocks.row(k)[u] < position[j]) {
        backtrack.steps.push_back(w);
        if (first[w] < 0) {
          first[w] = static_cast<int64_t>(k);
        }
      }
      if (k == i) {
        break;
      }
    }
    for (uint32_t w = 0; w < threads; ++w) {
      if (first[w] < 0) {
        continue;
      }
      const auto f = static_cast<size_t>(first[w]);
      const uint32_t* clock = f == i ? reversed.data() : clocks.row(f);
      bool initial = true;
      for (uint16_t x = 0; x < threads && initial; ++x) {
        initial = x == w || first[x] < 0 || first[x] > first[w] ||
                  clock[x] < position[static_cast<size_t>(first[x])];
      }
      if (initial) {
        backtrack.initials.push_back(static_cast<uint16_t>(w));
      }
    }
    return backtrack;
  }

  std::vector<ExploreEvent> joined;
  const std::vector<ExploreEvent>& events;
  size_t steps;  // the trace's, before the pending ones
  size_t end;
  std::vector<bool> canRunAtEnd;  // per pending step
  size_t horizon = 0;             // the steps before the one being ordered
  bool bounded;
  ExploreReleaseDependence release;
  uint32_t threads;
  Clocks clocks;
  std::vector<uint32_t> position;
  std::vector<int64_t> last;
  std::vector<int64_t> createdBy;
  std::vector<int64_t> candidates;
  // Per object, each thread's latest step on it, latest taking of it and
  // latest unlock of it.
  struct Touched {
    std::vector<int64_t> latest;
    std::vector<uint32_t> slots;  // those of `latest` that were set
    std::vector<int64_t> locked;
    std::vector<int64_t> unlocked;
    std::vector<int64_t> history;  // every taking and release, in order
  };
  std::unordered_map<uint64_t, Touched> byObject;
  std::vector<int64_t> everything;  // each thread's latest such step
  std::vector<int64_t> creating;
  // Per step, reused: its clock; for each race, its order without the
  // other thread's direct edge, and with its own step, and each thread's
  // first step after the other.
  std::vector<uint32_t> own;
  std::vector<uint32_t> others;
  std::vector<uint32_t> reversed;
  std::vector<int64_t> first;
};

enum OptionState : uint8_t { kFree, kQueued, kStarted };

}  // namespace

Analysis analyse(const Run& run, bool bounded, bool boundedOrder) {
  uint32_t threads = 1;
  for (const ExploreEvent& step : run.events) {
    threads = std::max<uint32_t>(threads, step.thread + 1U);
  }
  for (const ExploreEvent& step : run.pending) {
    threads = std::max<uint32_t>(threads, step.thread + 1U);
  }
  if (static_cast<uint64_t>(run.events.size() + run.pending.size()) * threads >
      kMostClockEntries) {
    Analysis analysis;
    analysis.complete = false;
    return analysis;
  }
  return Analyser(run, bounded, boundedOrder).analyse();
}

struct Tree::Node {
  Node* parent = nullptr;
  uint32_t fromOption = 0;
  uint32_t point = 0;
  ExploreChoice choice{};
  uint32_t preemptions = 0;  // of the choices before this one
  uint32_t wakeUps = 0;
  std::vector<uint16_t> threads;   // kChoiceRun: each option's thread
  std::vector<ExploreEvent> next;  // without a bound: each option's step
  std::vector<uint8_t> state;
  std::vector<ExploreEvent> sleep;
  std::vector<std::unique_ptr<Node>> children;
  // Branches started or queued here or below and not yet added back: a
  // node none holds is never walked again.
  uint32_t pending = 0;

  bool asleep(uint16_t thread) const {
    return std::any_of(sleep.begin(), sleep.end(), [&](const ExploreEvent& s) {
      return s.thread == thread;
    });
  }

  int optionOf(uint16_t thread, uint32_t end) const {
    for (uint32_t option = 0; option < end && option < threads.size();
         ++option) {
      if (threads[option] == thread) {
        return static_cast<int>(option);
      }
    }
    return -1;
  }
};

Tree::Tree(uint32_t preemptionBound, uint32_t wakeUpBound, bool bounded,
           Forced below)
    : preemptionBound(preemptionBound),
      wakeUpBound(wakeUpBound),
      bounded(bounded),
      below(std::move(below)) {
  ready.emplace_back();
  ready.back().forced = this->below;
  // A branch may spend on its threads to follow what the level it starts
  // at allows: one exploration reaches a subtree's orders from levels as
  // high as the bound, so a subtree's branches start there.
  if (bounded && !this->below.empty()) {
    level = preemptionBound;
    ready.back().level = level;
  }
}

// A long run makes a deep chain of nodes: taken apart without recursion,
// which would overflow the stack.
void Tree::destroy(std::unique_ptr<Node> subtree) {
  std::vector<std::unique_ptr<Node>> pending;
  if (subtree) {
    pending.push_back(std::move(subtree));
  }
  while (!pending.empty()) {
    std::unique_ptr<Node> node = std::move(pending.back());
    pending.pop_back();
    for (std::unique_ptr<Node>& child : node->children) {
      if (child) {
        pending.push_back(std::move(child));
      }
    }
  }
}

Tree::~Tree() { destroy(std::move(top)); }

void Tree::add(const Branch& branch, const Run& run, const Analysis& analysis) {
  const std::vector<ExploreChoice>& choices = run.choices;
  const std::vector<ExploreEvent>& events = run.events;
  if (choices.empty()) {
    return;
  }
  // Each thread's next step at each choice point, for the sleep sets.
  std::vector<std::vector<ExploreEvent>> nextSteps(choices.size());
  if (!bounded) {
    std::vector<int64_t> nextOf(kExploreMaxThreads, -1);
    size_t at = events.size();
    for (size_t point = choices.size(); point-- > 0;) {
      const ExploreChoice& choice = choices[point];
      while (at > choice.event) {
        --at;
        nextOf[events[at].thread] = static_cast<int64_t>(at);
      }
      if (choice.kind != kChoiceRun) {
        continue;
      }
      for (uint32_t option = 0; option < choice.options; ++option) {
        const uint16_t t = run.optionThreads[choice.threadsAt + option];
        ExploreEvent step{};
        step.thread = t;
        step.call = kCallCount;
        if (nextOf[t] >= 0) {
          step = events[static_cast<size_t>(nextOf[t])];
        }
        nextSteps[point].push_back(step);
      }
    }
  }
  const auto made = [&](Node* parent, uint32_t fromOption, uint32_t point) {
    auto node = std::make_unique<Node>();
    node->parent = parent;
    node->fromOption = fromOption;
    node->point = point;
    node->choice = choices[point];
    if (parent != nullptr) {
      node->preemptions = parent->preemptions;
      node->wakeUps = parent->wakeUps;
      exploreCosts(&parent->choice, fromOption, &node->preemptions,
                   &node->wakeUps);
    }
    if (node->choice.kind == kChoiceRun) {
      node->threads.assign(run.optionThreads.begin() + node->choice.threadsAt,
                           run.optionThreads.begin() + node->choice.threadsAt +
                               node->choice.options);
      node->next = std::move(nextSteps[point]);
    }
    node->state.assign(node->choice.options, kFree);
    node->children.resize(node->choice.options);
    return node;
  };
  if (!top) {
    top = made(nullptr, 0, 0);
  }
  const uint32_t lastForced =
      branch.forced.empty() ? 0 : branch.forced.back().point;
  std::vector<ExploreEvent> sleeping = branch.sleeping;
  const ExploreReleaseDependence release = exploreReleaseDependence(
      bounded ? 1 : 0, run.memory == kMemoryRaces ? 1 : 0);
  size_t filtered = choices[lastForced].event;
  std::vector<Node*> path;
  std::vector<bool> fresh;
  Node* node = top.get();
  bool isNew = false;
  for (uint32_t point = 0; point < choices.size(); ++point) {
    if (point > lastForced) {
      for (; filtered < choices[point].event && filtered < events.size();
           ++filtered) {
        const ExploreEvent& step = events[filtered];
        sleeping.erase(std::remove_if(sleeping.begin(), sleeping.end(),
                                      [&](const ExploreEvent& s) {
                                        return exploreDependent(&s, &step,
                                                                release);
                                      }),
                       sleeping.end());
      }
    }
    if (isNew) {
      node->sleep = sleeping;
    }
    path.push_back(node);
    fresh.push_back(isNew);
    const uint32_t chosen = choices[point].chosen;
    node->state[chosen] = kStarted;
    if (point + 1 == choices.size()) {
      break;
    }
    auto& child = node->children[chosen];
    isNew = isNew || point >= lastForced;
    if (!child) {
      child = made(node, chosen, point + 1);
    }
    node = child.get();
  }
  // The wake-ups and the waiters a signal may wake are branches of their
  // own, tried at every new choice point.
  for (size_t point = 0; point < path.size(); ++point) {
    if (!fresh[point] && !(branch.forced.empty() && point == 0)) {
      continue;
    }
    Node& at = *path[point];
    const uint32_t from = at.choice.kind == kChoiceRun ? at.choice.canGoOn : 0;
    for (uint32_t option = from; option < at.choice.options; ++option) {
      // Without a bound, a sleep that ends early changes nothing but the
      // order of what follows it: a race asks for it where it matters.
      if (!bounded && at.choice.kind == kChoiceRun &&
          option < at.choice.spuriousFrom &&
          at.next[option].call == kCallSleep) {
        continue;
      }
      request(at, option, {});
    }
  }
  // The races: a branch at the last choice point before the first step
  // where one of the initials can go on.
  std::vector<int64_t> choiceBefore(events.size() + 1, -1);
  for (size_t point = 0, event = 0; event <= events.size(); ++event) {
    while (point < path.size() && choices[point].event <= event) {
      ++point;
    }
    choiceBefore[event] = static_cast<int64_t>(point) - 1;
  }
  for (const Analysis::Backtrack& backtrack : analysis.backtracks) {
    for (int64_t point = choiceBefore[backtrack.event]; point >= 0; --point) {
      Node& at = *path[static_cast<size_t>(point)];
      if (at.choice.kind != kChoiceRun) {
        continue;
      }
      bool covered = false;
      bool present = false;
      int pick = -1;
      int preferred = -1;
      for (const uint16_t thread : backtrack.initials) {
        // Without a bound, a sleeping thread starts the reversal by ending
        // its sleep early.
        const int option = at.optionOf(
            thread, bounded ? at.choice.canGoOn : at.choice.spuriousFrom);
        present = present || at.optionOf(thread, at.choice.options) >= 0;
        if (option < 0) {
          continue;
        }
        covered = covered || at.state[static_cast<size_t>(option)] != kFree ||
                  at.asleep(thread);
        if (pick < 0 || thread == backtrack.preferred) {
          pick = option;
        }
        if (thread == backtrack.preferred) {
          preferred = option;
        }
      }
      // Under a bound, another initial's branch may hold the turn where
      // the reversal needs it elsewhere: it covers no more than its own
      // order, and the thread of the later step starts one of its own.
      if (bounded && preferred >= 0) {
        covered = at.state[static_cast<size_t>(preferred)] != kFree;
        pick = preferred;
      }
      if (!covered && pick >= 0) {
        // The reversed order, its initial first.
        const uint16_t thread = at.threads[static_cast<size_t>(pick)];
        std::vector<uint16_t> follow{thread};
        bool moved = false;
        for (const uint16_t step : backtrack.steps) {
          if (step == thread && !moved) {
            moved = true;
          } else {
            follow.push_back(step);
          }
        }
        request(at, static_cast<uint32_t>(pick), std::move(follow));
      }
      if (covered || pick >= 0 || present) {
        break;
      }
    }
  }
  // The branch this run was made from holds its nodes no longer; the
  // first node of the path that nothing holds, and all below it, are done.
  // The first branch was never requested, so holds none.
  if (branch.forced.size() > below.size()) {
    for (Node* at = path[lastForced]; at != nullptr; at = at->parent) {
      --at->pending;
    }
  }
  for (size_t point = 1; point < path.size(); ++point) {
    if (path[point]->pending == 0) {
      Node& parent = *path[point]->parent;
      destroy(std::move(parent.children[path[point]->fromOption]));
      break;
    }
  }
}

void Tree::request(Node& node, uint32_t option, std::vector<uint16_t> follow) {
  // Above the subtree every option is another tree's.
  if (node.state[option] != kFree ||
      (!below.empty() && node.point <= below.back().point)) {
    return;
  }
  uint32_t preemptions = node.preemptions;
  uint32_t wakeUps = node.wakeUps;
  exploreCosts(&node.choice, option, &preemptions, &wakeUps);
  if (wakeUps > wakeUpBound || preemptions > preemptionBound) {
    return;
  }
  for (Node* at = &node; at != nullptr; at = at->parent) {
    ++at->pending;
  }
  // Without a bound, depth first: a branch held for a later level would
  // hold its whole path of nodes until then.
  if (!bounded || preemptions <= level) {
    start(node, option, std::move(follow));
  } else {
    node.state[option] = kQueued;
    deferred[preemptions].push_back({&node, option, std::move(follow)});
  }
}

void Tree::start(Node& node, uint32_t option, std::vector<uint16_t> follow) {
  node.state[option] = kStarted;
  Branch branch;
  branch.follow = std::move(follow);
  for (const Node* at = &node; at->parent != nullptr; at = at->parent) {
    if (at->fromOption != 0) {
      branch.forced.push_back({at->parent->point, at->fromOption});
    }
  }
  std::reverse(branch.forced.begin(), branch.forced.end());
  branch.forced.push_back({node.point, option});
  // Under a preemption bound, the order a sleeping thread stands for may be
  // explored elsewhere only with more preemptions: no sleep sets there.
  if (!bounded && option < node.choice.canGoOn &&
      node.choice.kind == kChoiceRun) {
    branch.sleeping = node.sleep;
    for (uint32_t other = 0; other < node.choice.canGoOn; ++other) {
      if (other != option && node.state[other] == kStarted) {
        branch.sleeping.push_back(node.next[other]);
      }
    }
  }
  branch.level = level;
  ready.push_back(std::move(branch));
}

std::optional<Branch> Tree::take() {
  if (ready.empty()) {
    return std::nullopt;
  }
  Branch branch = std::move(ready.back());
  ready.pop_back();
  return branch;
}

bool Tree::nextLevel() {
  if (deferred.empty()) {
    return false;
  }
  auto lowest = deferred.begin();
  level = lowest->first;
  std::vector<Waiting> waiting = std::move(lowest->second);
  deferred.erase(lowest);
  for (auto at = waiting.rbegin(); at != waiting.rend(); ++at) {
    start(*at->node, at->option, std::move(at->follow));
  }
  return true;
}

}  // namespace explore
