/*
 * Searches the thread schedules of a program by running it again and again, judges how each run
 * ended, and prints a verdict with a command that replays a failure. Worker threads, one for each
 * Runner, loop from nextPlan through Runner::run to finish, which records the run and feeds new
 * schedules back for nextPlan to hand out. That loop shares the pending work, the counts and the
 * first failure under one mutex. A depth-first search keeps its work in a tree or a stack, while
 * pct and random derive each run from its number. Replay makes its runs on the calling thread,
 * with no workers.
 */
#include "Explorer.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>

#include "Html.h"
#include "Reduction.h"
#include "Schedule.h"
#include "Shard.h"
#include "Symbols.h"
#include "Trace.h"
#include "protocol.h"

namespace explore {

namespace {

// For gdb, after its breakpoints: a stop at one of them inside the runtime
// selects the program's call, the newest frame with source in neither the
// runtime, the C library nor the loader. Without Python in gdb, the stop
// stays in frame 0.
const char* const kProgramFrame = R"(python
import os
veskStops = {b.number for b in gdb.breakpoints()}
veskRuntime = gdb.solib_name(int(gdb.parse_and_eval("(long) &veskExploreStop")))

def veskSystem(frame):
    name = os.path.basename(gdb.solib_name(frame.pc()) or "")
    return name.startswith("libc.so") or name.startswith("ld-linux")

def veskProgramFrame(event):
    if not isinstance(event, gdb.BreakpointEvent):
        return
    if not any(b.number in veskStops for b in event.breakpoints):
        return
    frame = gdb.newest_frame()
    if gdb.solib_name(frame.pc()) != veskRuntime:
        return
    while frame is not None:
        if (gdb.solib_name(frame.pc()) != veskRuntime and not veskSystem(frame)
                and frame.find_sal().symtab is not None):
            frame.select()
            gdb.execute("frame")
            return
        frame = frame.older()

gdb.events.stop.connect(veskProgramFrame))";

// Null means the runtime recorded nothing that counts against the program: judge then looks at
// setup problems and the wait status. planDebugger reads a name here as the sign that the runtime
// itself stops at the failure, so a new failure of the program needs a name in this switch to be
// reported as one.
const char* kindOf(ExploreFailure failure) {
  switch (failure) {
    case kFailDeadlock:
      return "deadlock";
    case kFailUnlockNotHeld:
      return "unlock-not-held";
    case kFailRelock:
      return "relock";
    case kFailDestroyHeld:
      return "destroy-held";
    case kFailDestroyWaited:
      return "destroy-waited";
    case kFailWaitWithoutMutex:
      return "wait-without-mutex";
    case kFailStepLimit:
      return "step-limit";
    case kFailLivelock:
      return "livelock";
    case kFailMisuse:
      return "misuse";
    case kFailDataRace:
      return "data-race";
    case kFailNone:
    case kFailScheduleMismatch:
    case kFailLimit:
    case kFailExec:
    case kFailUnseen:
      break;
  }
  return nullptr;
}

struct Verdict {
  std::string kind;  // empty when the run passed
  std::string detail;
};

// Holds what failureText and replayLine need as values, so that it can be printed after the runner
// has gone on to other runs. pointSites belongs with the schedule: those sites decide which
// accesses are choice points, so the same schedule with other sites would force choices at other
// places.
struct Failure {
  Verdict verdict;
  std::string schedule;
  uint32_t preemptions;
  std::vector<uint64_t> pointSites;  // of the run that failed
  std::string olderReads;            // --model rc11: loads of earlier stores
};

// The loads of a run that read a store other than the latest, and the
// stores that went before later ones: "step 9 read step 2's store, 1 newer;
// step 12 read the initial value, ...; step 14's store went before 1 later".
std::string olderReadsOf(const std::vector<ExploreRead>& reads) {
  std::string text;
  for (const ExploreRead& read : reads) {
    // An entry with no newer store is an ordinary read of the latest one and adds nothing to the
    // text.
    if (read.newer == 0) {
      continue;
    }
    text += text.empty() ? "" : "; ";
    // A nonzero placed marks the entry as a store put before later ones, not as a load, so its
    // event is the store's own step and its store field is not used.
    if (read.placed != 0) {
      text += "step " + std::to_string(read.event) + "'s store went before " +
              std::to_string(read.newer) + " later";
      continue;
    }
    text += "step " + std::to_string(read.event) + " read " +
            (read.store == VESK_EXPLORE_INITIAL_STORE
                 ? std::string("the initial value")
                 : "step " + std::to_string(read.store) + "'s store") +
            ", " + std::to_string(read.newer) + " newer";
  }
  return text;
}

// Hands the same two counters to exploreCosts for each choice in run order. The wake-up count is
// needed only for the call and is dropped.
uint32_t preemptionsOf(const std::vector<ExploreChoice>& choices) {
  uint32_t preemptions = 0;
  uint32_t wakeUps = 0;
  for (const ExploreChoice& choice : choices) {
    exploreCosts(&choice, choice.chosen, &preemptions, &wakeUps);
  }
  return preemptions;
}

// The word goes into error texts and also, through replayLine, back onto a command line as the
// argument of --memory, so it has to stay one that the option accepts. Both callers leave out
// kMemoryDefault before they ask.
const char* memoryName(ExploreMemory memory) {
  switch (memory) {
    case kMemoryAtomics:
      return "atomics";
    case kMemoryRaces:
      return "races";
    case kMemoryDefault:
    case kMemorySync:
      break;
  }
  return "sync";
}

// One access of a race: where it was made and the call sites of the
// functions it was in.
// A site and the call sites of the functions it was in.
std::string siteText(uint64_t site, const uint64_t* stack, uint32_t count,
                     Symbols& symbols) {
  std::string text = symbols.nameOf(site);
  std::string frames;
  // The second bound holds the index below kExploreRaceFrames even when count is larger. Frames
  // for which ownFrame gives an empty text are left out: with two named frames A and B the result
  // is "SITE (from A, B)", and with none it is the site alone.
  for (uint32_t frame = 0; frame < count && frame < kExploreRaceFrames;
       ++frame) {
    const std::string where = symbols.ownFrame(stack[frame]);
    if (!where.empty()) {
      frames += (frames.empty() ? " (from " : ", ") + where;
    }
  }
  return frames.empty() ? text : text + frames + ")";
}

// A write value of 2 is a release, which touches the block as a whole, so no size is printed for
// it. raceText indexes its verbs and nouns with the same values: 0 reads, 1 writes, 2 frees.
std::string accessText(const ExploreAccess& access, Symbols& symbols) {
  return (access.write == 2 ? "the block"
                            : std::to_string(access.size) + " bytes") +
         " at " + siteText(access.site, access.stack, access.frames, symbols);
}

std::string blockText(const ExploreBlock& block, Symbols& symbols) {
  // Large enough for any 64-bit address: "0x", 16 digits and the ending zero take 19 bytes.
  char address[24];
  std::snprintf(address, sizeof address, "%#llx",
                static_cast<unsigned long long>(block.address));
  return "; in the heap block of " + std::to_string(block.size) + " bytes at " +
         address + (block.released != 0 ? ", freed," : "") +
         " allocated by thread " + std::to_string(block.thread) + " at " +
         siteText(block.site, block.stack, block.frames, symbols);
}

// The threads of a race but main, the later access's first, each with its
// create: threads are numbered in the order of their creates, so thread N's
// is the run's N-th.
std::vector<std::pair<uint16_t, const ExploreEvent*>> creationsOf(
    const Run& run, const ExploreAccess* race) {
  std::vector<const ExploreEvent*> creates;
  for (const ExploreEvent& event : run.events) {
    if (event.call == kCallCreate) {
      creates.push_back(&event);
    }
  }
  std::vector<std::pair<uint16_t, const ExploreEvent*>> creations;
  // Main is thread 0 and has no create, so it is skipped. The test against creations[0] keeps a
  // thread from being listed twice. With a later access by thread 2 and an earlier one by main,
  // the result is the single pair of 2 and creates[1].
  for (const uint16_t thread : {race[1].thread, race[0].thread}) {
    if (thread != 0 && thread <= creates.size() &&
        (creations.empty() || creations[0].first != thread)) {
      // The pointer leads into run.events, so the result may be used only while that vector stays
      // as it is.
      creations.emplace_back(thread, creates[thread - 1U]);
    }
  }
  return creations;
}

// A race of `run`: its two accesses, earlier first, and the block.
std::string raceText(const ExploreAccess* race, const ExploreBlock& block,
                     const Run& run, const Runner& runner) {
  // Works in three passes over the same sites: want announces each one, a single resolve looks
  // them up together, and the text is then built with nameOf and ownFrame. A site added to the
  // text must also be announced in the first pass.
  const ExploreAccess& earlier = race[0];
  const ExploreAccess& later = race[1];
  const auto creations = creationsOf(run, race);
  Symbols symbols(runner.mappings());
  for (const auto& creation : creations) {
    symbols.want(creation.second->site);
  }
  for (const ExploreAccess* access : {&earlier, &later}) {
    symbols.want(access->site);
    for (uint32_t frame = 0;
         frame < access->frames && frame < kExploreRaceFrames; ++frame) {
      symbols.want(access->stack[frame]);
    }
  }
  if (block.address != 0) {
    symbols.want(block.site);
    for (uint32_t frame = 0; frame < block.frames && frame < kExploreRaceFrames;
         ++frame) {
      symbols.want(block.stack[frame]);
    }
  }
  symbols.resolve();
  char address[24];
  std::snprintf(address, sizeof address, "%#llx",
                static_cast<unsigned long long>(later.address));
  // The index is taken modulo 3 below, which keeps it inside both tables whatever number the
  // record holds.
  static const char* const kVerbs[] = {" reads ", " writes ", " frees "};
  static const char* const kNouns[] = {"read", "write", "release"};
  std::string text =
      "thread " + std::to_string(later.thread) +
      (later.atomic != 0 ? " atomically" : "") + kVerbs[later.write % 3U] +
      address + ", " + accessText(later, symbols) + ", unordered with thread " +
      std::to_string(earlier.thread) + "'s " +
      (earlier.atomic != 0 ? "atomic " : "") + kNouns[earlier.write % 3U] +
      " of " + accessText(earlier, symbols) +
      (block.address != 0 ? blockText(block, symbols) : "");
  for (const auto& [thread, create] : creations) {
    text += "; thread " + std::to_string(thread) + " created by thread " +
            std::to_string(create->thread) + " at " +
            symbols.nameOf(create->site);
  }
  return text;
}

std::string warningText(const ExploreWarning& warning, Symbols& symbols) {
  char object[24];
  std::snprintf(object, sizeof object, "%#llx",
                static_cast<unsigned long long>(warning.object));
  const char* what = "mutex ";
  const char* taken = "locked";
  if (warning.call == kCallRwlockRead || warning.call == kCallRwlockWrite) {
    what = "rwlock ";
    taken = warning.call == kCallRwlockRead ? "read-locked" : "write-locked";
  } else if (warning.call == kCallSpinLock) {
    what = "spin lock ";
  }
  std::string text = "vesk-explore: warning: thread " +
                     std::to_string(warning.thread) + " ended holding " + what +
                     object;
  // A site of 0 stands for an unknown place, and the text then ends after the address of the lock.
  if (warning.site != 0) {
    text += std::string(", ") + taken + " at " + symbols.nameOf(warning.site);
  }
  return text;
}

// sigabbrev_np gives the name without its prefix, or null for a number it has no name for: 11
// becomes "SIGSEGV" on Linux, while a real-time signal such as 40 becomes "signal 40".
std::string signalName(int number) {
  const char* abbreviation = sigabbrev_np(number);
  if (abbreviation == nullptr) {
    return "signal " + std::to_string(number);
  }
  return std::string("SIG") + abbreviation;
}

// Serves one exploration: the counts, traces and failure are never reset, so explore is meant to
// be called once for each object. Members used by the workers are touched under mutex while
// workers run, and without it before they start and after runWorkers has joined them.
class Explorer {
 public:
  Explorer(Options options, Program program, Outcome* outcome)
      : options(std::move(options)),
        program(std::move(program)),
        outcome(outcome) {}

  int explore() {
    // A run restored at its end would wait for the next under gdb, which
    // would wait for it to end.
    program.freshProcesses = program.freshProcesses || options.gdb;
    // A replay is one schedule, run a second time at most for gdb, so it needs a single runner
    // whatever --jobs says.
    const uint32_t jobs = options.replay ? 1 : options.jobs;
    for (uint32_t job = 0; job < jobs; ++job) {
      runners.push_back(std::make_unique<Runner>(program));
    }
    if (options.replay) {
      return replay();
    }
    started = std::chrono::steady_clock::now();
    if (options.shard && options.strategy == Strategy::kDfs) {
      exploreUnits();
    } else {
      if (options.strategy == Strategy::kDfs &&
          options.reduction == Reduction::kDpor) {
        tree = makeTree();
      } else if (options.strategy == Strategy::kDfs) {
        // One empty list of forced choices is the root of the search: a run that follows the
        // default schedule from its start.
        stack.emplace_back();
      } else {
        // The first run, with the default schedule, tells PCT how many
        // choice points a run has; every part makes it, part 0 counts it.
        Plan first = basePlan();
        // No worker exists yet, so this run and its finish happen on the calling thread, before
        // anything else touches the shared state.
        const Run& run = runners[0]->run(first);
        expectedChoices = static_cast<uint32_t>(run.choices.size());
        if (part() == 0) {
          finish(run, first, *runners[0]);
        }
        // Run 0 was the default run above, so part 0 goes on one stride later. With three parts,
        // part 0 makes runs 0, 3, 6 and so on, part 1 makes 1, 4, 7 and part 2 makes 2, 5, 8.
        // Without --shard the stride is 1 and the next run is 1.
        nextRun = part() == 0 ? runStride() : part();
      }
      runWorkers();
    }
    for (auto& runner : runners) {
      runner->finish();
    }
    if (options.figures) {
      writeFigures(*options.figures, figures());
    }
    return report();
  }

 private:
  // An exploration without --shard counts as part 0 of 1, so the same arithmetic serves both
  // cases.
  uint32_t part() const { return options.shard ? options.shard->part : 0; }
  uint32_t parts() const { return options.shard ? options.shard->parts : 1; }
  // pct and random: a part makes every N-th run.
  uint32_t runStride() const {
    // A depth-first search is divided by units of its tree, not by run number, so its runs are
    // numbered without gaps.
    return options.strategy == Strategy::kDfs ? 1 : parts();
  }

  void runWorkers() {
    std::vector<std::thread> workers;
    for (auto& runner : runners) {
      // The lambda holds a reference to an element of runners, so that vector must not change
      // until the joins below.
      workers.emplace_back([this, &runner] { work(*runner); });
    }
    progress();
    for (std::thread& worker : workers) {
      worker.join();
    }
    // A SetupError in a worker cannot cross the thread's boundary, where it would end the process.
    // work stores its text instead, and it is thrown again here, once no worker is left.
    if (setupError) {
      throw SetupError(*setupError);
    }
  }

  // A run of the top of the split tree, kept until its part counts it in
  // the search's order.
  struct TopRun {
    Verdict verdict;
    std::string schedule;
    uint32_t preemptions = 0;
    uint64_t trace = 0;
    bool blocked = false;
    bool memory = false;
    std::string olderReads;
  };
  // Keys of the map are equal when neither runs before the other, so a lookup by a unit's forced
  // choices finds the run made for them.
  struct Earlier {
    bool operator()(const Forced& a, const Forced& b) const {
      return runsBefore(a, b);
    }
  };

  // Runs the top of the tree, largest estimate first, until it holds
  // enough subtrees, none estimated above a part's share, or a run fails:
  // the subtrees after a failing run come after it in the search's order.
  std::vector<Unit> splitTop(std::map<Forced, TopRun, Earlier>& top) {
    // With one part there is nothing to share out: a single unit with no forced choices covers the
    // whole tree, and no run is made here.
    if (parts() == 1) {
      return {Unit{}};
    }
    std::vector<Child> frontier(1);
    const bool boundedOrder = options.preemptions != kUnbounded;
    std::vector<Unit> units;
    std::optional<Forced> failed;
    Runner& runner = *runners[0];
    for (uint32_t ran = 0; !frontier.empty(); ++ran) {
      // The comparison is turned round so that min_element yields the largest estimate. Ties go to
      // the subtree that comes first in the search's order, so the pick does not depend on where a
      // child happens to lie in the vector.
      const auto largest = std::min_element(
          frontier.begin(), frontier.end(), [](const Child& a, const Child& b) {
            return a.estimate != b.estimate ? a.estimate > b.estimate
                                            : runsBefore(a.forced, b.forced);
          });
      uint64_t total = 0;
      for (const Child& child : frontier) {
        total += child.estimate;
      }
      // With 4 parts, splitting ends once there are at least 32 subtrees and the largest is at
      // most a quarter of the total estimate, or after 64 runs in any case. The second limit ends
      // the loop for a tree that keeps one dominant subtree. The root is run before either test
      // applies.
      if (ran > 0 && ((frontier.size() >= size_t{8} * parts() &&
                       largest->estimate * parts() <= total) ||
                      ran >= size_t{16} * parts())) {
        break;
      }
      // A copy, because the erase on the next line destroys the element that largest points to.
      const Child item = *largest;
      frontier.erase(largest);
      Plan plan = basePlan();
      plan.forced = item.forced;
      const Run& run = runner.run(plan);
      // Choice points are counted from 0, so a run with 5 of them has points 0 to 4, and a last
      // forced point of 5 or more was never reached. The program then did not follow the schedule
      // it was planned from.
      if (!plan.forced.empty() && run.failure == kFailNone &&
          plan.forced.back().point >= run.choices.size()) {
        throw SetupError(
            "the schedule does not fit the program: the run ended after " +
            std::to_string(run.choices.size()) + " choice points");
      }
      const Verdict verdict = judge(run, runner);
      const Analysis analysis =
          verdict.kind.empty() ? analyse(run, false, boundedOrder) : Analysis{};
      if (options.reduction == Reduction::kDpor && !analysis.complete) {
        throw SetupError(
            "a limit of vesk-explore: a run too long to reduce (use "
            "--reduction none)");
      }
      // Each part makes these top runs for itself in order to find the same split, so just one
      // part prints their warnings.
      if (part() == 0) {
        warn(run, runner);
      }
      top[item.forced] = TopRun{verdict,
                                scheduleOf(run.choices),
                                preemptionsOf(run.choices),
                                analysis.trace,
                                run.sleepBlocked,
                                run.memory != kMemorySync,
                                olderReadsOf(run.reads)};
      // A run made here becomes a unit of its own with an estimate of 1. Its children go to the
      // frontier as separate subtrees, so the run is counted once, by the part that gets the unit.
      units.push_back(Unit{item.forced, true, 1, 0});
      if (!verdict.kind.empty()) {
        failed = item.forced;
        break;
      }
      for (Child& child : childrenOf(item.forced, run.choices,
                                     options.preemptions, options.spurious)) {
        frontier.push_back(std::move(child));
      }
    }
    for (Child& child : frontier) {
      // After a failure, subtrees that would run later than it are dropped, while those before it
      // stay, since one of them may hold a failure that comes earlier in the search's order.
      if (!failed || runsBefore(child.forced, *failed)) {
        units.push_back(
            Unit{std::move(child.forced), false, child.estimate, 0});
      }
    }
    return units;
  }

  // dfs split: this part's units, each explored whole in the search's
  // order, up to the first that fails.
  void exploreUnits() {
    std::map<Forced, TopRun, Earlier> top;
    std::vector<Unit> split = splitTop(top);
    // Gives the units their parts, which the loop below reads, and returns the print of the split
    // that goes into the figures.
    splitPrint = assignParts(split, parts());
    unitCount = split.size();
    for (uint64_t index = 0; index < split.size() && !failure; ++index) {
      const Unit& unit = split[index];
      if (unit.part != part()) {
        continue;
      }
      currentUnit = index;
      // The run was already made by splitTop, so its stored result is added to the counts just as
      // finish would have done, without running the program again.
      if (unit.top) {
        const TopRun& run = top.at(unit.forced);
        ++done;
        traces.insert(run.trace);
        sleepBlocked += run.blocked ? 1 : 0;
        memorySeen = memorySeen || run.memory;
        units[index] =
            UnitFigures{index, 1, run.blocked ? 1U : 0U, {run.trace}};
        if (!run.verdict.kind.empty()) {
          failure = Failure{run.verdict, run.schedule, run.preemptions,
                            pointSites, run.olderReads};
          failureAt = {index, 1};
        }
        continue;
      }
      // The workers of the previous unit ended by setting this flag. Left set, nextPlan would give
      // the new workers nothing and the unit would pass as explored.
      stopping = false;
      if (options.reduction == Reduction::kDpor) {
        tree = std::make_unique<Tree>(options.preemptions, options.spurious,
                                      options.preemptions != kUnbounded,
                                      unit.forced);
      } else {
        stack = {unit.forced};
      }
      runWorkers();
    }
  }

  // Called after the workers have been joined, so it reads the shared state without the lock. For
  // pct and random the number of units is the run limit, because there unit i is simply run i.
  Figures figures() const {
    Figures figures;
    figures.part = part();
    figures.parts = parts();
    figures.search = searchText(options);
    for (const std::string& word : options.program) {
      figures.program +=
          (figures.program.empty() ? "" : " ") + shellQuoted(word);
    }
    figures.split = splitPrint;
    figures.dfs = options.strategy == Strategy::kDfs;
    figures.units = figures.dfs ? unitCount : runLimit();
    figures.memorySeen = memorySeen;
    for (const auto& entry : units) {
      figures.done.push_back(entry.second);
    }
    if (failure) {
      figures.failure = FailureFigures{failureAt.first, failureAt.second,
                                       "failure: " + failureText(*failure),
                                       replayLine(*failure)};
    }
    return figures;
  }

  // The order of the tests matters. A program without the needed instrumentation is refused first,
  // since its runs could pass without showing anything. What the runtime found goes before the
  // wait status, and the check comes last, for runs that ended with status 0. A SetupError means
  // that the run says nothing about the program; an empty verdict means that it passed.
  Verdict judge(const Run& run, Runner& runner) {
    if (options.memory != kMemoryDefault && options.memory != kMemorySync &&
        run.memory == kMemorySync) {
      throw SetupError(program.arguments[0] +
                       " is not built with vesk-explore-cc or "
                       "vesk-explore-c++: --memory " +
                       memoryName(options.memory) +
                       " would see none of its memory");
    }
    if (options.model == kModelRc11 && run.memory == kMemorySync) {
      throw SetupError(program.arguments[0] +
                       " is not built with vesk-explore-cc or "
                       "vesk-explore-c++: --model rc11 would see none of its "
                       "atomics");
    }
    // Taken before kindOf, which knows this failure too, because its detail has to be built from
    // the two accesses and the block instead of run.detail.
    if (run.failure == kFailDataRace) {
      return {"data-race", raceText(run.race, run.raceBlock, run, runner)};
    }
    if (const char* kind = kindOf(run.failure)) {
      return {kind, run.detail};
    }
    if (run.failure == kFailScheduleMismatch) {
      throw SetupError("the schedule does not fit the program: " + run.detail);
    }
    if (run.failure == kFailExec) {
      throw SetupError(program.arguments[0] + " replaced itself by " +
                       run.detail +
                       ": give vesk-explore the program itself, not a "
                       "command that starts it");
    }
    if (run.failure == kFailLimit) {
      throw SetupError("a limit of vesk-explore: " + run.detail);
    }
    if (run.failure == kFailUnseen) {
      throw SetupError(run.detail);
    }
    const std::string thread = " in thread " + std::to_string(run.lastThread);
    if (WIFSIGNALED(run.waitStatus)) {
      // Death by SIGALRM counts as a timeout even when the runner did not mark the run as timed
      // out, so a program that dies of its own alarm is reported this way as well.
      if (run.timedOut || WTERMSIG(run.waitStatus) == SIGALRM) {
        return {"timeout",
                "no end after " + std::to_string(options.timeoutSeconds) +
                    " s of wall-clock time (--timeout); thread " +
                    std::to_string(run.lastThread) + " had the turn"};
      }
      return {"signal", signalName(WTERMSIG(run.waitStatus)) + thread};
    }
    if (WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) != 0) {
      return {"exit-status",
              "status " + std::to_string(WEXITSTATUS(run.waitStatus))};
    }
    if (options.check) {
      const int status = checked(run.out, runner);
      // By the shell's convention 126 is a command that cannot be executed and 127 one that is not
      // found, so these say that the check did not run, not that it rejected the output.
      if (status == 126 || status == 127) {
        throw SetupError("the check cannot run (status " +
                         std::to_string(status) + "): " + *options.check);
      }
      if (status != 0) {
        return {"check", "status " + std::to_string(status)};
      }
    }
    return {};
  }

  // Identical outputs need one check.
  int checked(const std::string& out, Runner& runner) {
    {
      // The lock is released while the check runs, so other workers can look up outputs meanwhile.
      // Two workers may then check the same output at once; emplace keeps the status that was
      // stored first. This relies on the check giving the same status for the same output.
      std::lock_guard<std::mutex> guard(cacheMutex);
      const auto found = checkCache.find(out);
      if (found != checkCache.end()) {
        return found->second;
      }
    }
    const int status = runner.check(*options.check, out);
    std::lock_guard<std::mutex> guard(cacheMutex);
    checkCache.emplace(out, status);
    return status;
  }

  // The runs that differ from `plan`'s run at one choice point after its
  // last forced one, within the bounds.
  void expand(const Plan& plan, const Run& run, std::vector<Forced>& items) {
    for (Child& child : childrenOf(plan.forced, run.choices,
                                   options.preemptions, options.spurious)) {
      items.push_back(std::move(child.forced));
    }
  }

  // Records a finished run; true when the exploration goes on.
  void finish(const Run& run, const Plan& plan, Runner& runner) {
    // A run killed by a signal is exempt, since it may end before its last forced choice and still
    // be a result worth judging.
    if (!plan.forced.empty() && run.failure == kFailNone &&
        plan.forced.back().point >= run.choices.size() &&
        !WIFSIGNALED(run.waitStatus)) {
      throw SetupError(
          "the schedule does not fit the program: the run ended after " +
          std::to_string(run.choices.size()) + " choice points");
    }
    // Judging, analysing and expanding come before the lock below, so that a slow check or a long
    // analysis does not hold up the other workers.
    const Verdict verdict = judge(run, runner);
    const Analysis analysis =
        verdict.kind.empty()
            ? analyse(run, tree && options.preemptions != kUnbounded,
                      options.preemptions != kUnbounded)
            : Analysis{};
    if (tree && !analysis.complete) {
      throw SetupError(
          "a limit of vesk-explore: a run too long to reduce (use "
          "--reduction none)");
    }
    // Only a passing run leads to further schedules. A replay never does, so report follows its
    // single recorded run.
    const bool search = verdict.kind.empty() && !options.replay &&
                        options.strategy == Strategy::kDfs;
    std::vector<Forced> items;
    if (search && !tree) {
      expand(plan, run, items);
    }
    std::lock_guard<std::mutex> guard(mutex);
    warn(run, runner);
    ++done;
    memorySeen = memorySeen || run.memory != kMemorySync;
    traces.insert(analysis.trace);
    sleepBlocked += run.sleepBlocked ? 1 : 0;
    UnitFigures* unit = nullptr;
    if (options.shard) {
      // pct and random: unit i is run i, whose number is i + 1.
      const auto flight = inFlight.find(&runner);
      uint64_t index = currentUnit;
      if (options.strategy != Strategy::kDfs) {
        // Flight numbers start at 1, so a run with number 5 is unit 4. The first default run is
        // finished before any worker starts and has no flight, which gives it unit 0.
        index = flight != inFlight.end() ? flight->second.number - 1 : 0;
      }
      unit = &units[index];
      unit->unit = index;
      ++unit->runs;
      unit->blocked += run.sleepBlocked ? 1 : 0;
      unit->traces.push_back(analysis.trace);
    }
    // The list of race sites only ever grows, so equal sizes mean that the plan was made with the
    // same sites. The branch of an older plan counts choice points that have since moved, and is
    // not added.
    if (search && tree && plan.pointSites.size() == pointSites.size()) {
      tree->add(Branch{plan.forced, plan.sleeping, plan.follow,
                       plan.preemptionBudget},
                run, analysis);
    }
    // The first failure to get the lock is kept. Runs still in flight are counted when they finish
    // but do not replace it.
    if (!verdict.kind.empty() && !failure) {
      failure =
          Failure{verdict, scheduleOf(run.choices), preemptionsOf(run.choices),
                  plan.pointSites, olderReadsOf(run.reads)};
      if (unit != nullptr) {
        failureAt = {unit->unit, unit->runs};
      }
      stopping = true;
    }
    for (const ExploreRace& race : run.reports) {
      const uint64_t first = race.access[0].site;
      const uint64_t second = race.access[1].site;
      // minmax puts the smaller site first, so a race seen as A then B and one seen as B then A
      // are the same entry.
      if (reportedSites.insert(std::minmax(first, second)).second) {
        reported.push_back(Failure{
            {"data-race", raceText(race.access, race.block, run, runner)},
            scheduleOf(run.choices),
            preemptionsOf(run.choices),
            plan.pointSites,
            olderReadsOf(run.reads)});
      }
    }
    // A run planned before the last race sites were added has other choice
    // points than the runs planned now: its expansion would not fit them.
    if (plan.pointSites.size() != pointSites.size()) {
      items.clear();
    }
    // pct draws its change points among the choice points of the first
    // run, so that a run's plan depends on its number alone, as the parts
    // of a split search need; the accesses at race sites add to them.
    if (options.races != kRacesFail) {
      expectedChoices =
          std::max(expectedChoices, static_cast<uint32_t>(run.choices.size()));
    }
    // New sites shift the choice points, so the pending work is thrown away and the search begins
    // again at the root. The count of runs and the traces are kept, so the totals include the runs
    // made before the restart.
    if (addRaceSites(run.raceSites)) {
      items.clear();
      if (tree) {
        tree = makeTree();
      } else if (options.strategy == Strategy::kDfs) {
        stack.clear();
        stack.emplace_back();
      }
    }
    // Pushed last to first, because nextPlan takes from the back: items A, B, C leave A on top, so
    // A and whatever it leads to are explored before B.
    for (auto item = items.rbegin(); item != items.rend(); ++item) {
      stack.push_back(std::move(*item));
    }
    // Wakes all waiting workers, since several new schedules may have arrived, or stopping may
    // have been set.
    changed.notify_all();
  }

  // A thread that ends holding a lock is legal: a line on standard error,
  // once for each place such a lock was taken.
  void warn(const Run& run, Runner& runner) {
    std::vector<const ExploreWarning*> fresh;
    for (const ExploreWarning& warning : run.warnings) {
      // A lock taken at an unknown place is told apart by its address instead, so that such locks
      // do not all collapse into one warning.
      const uint64_t key = warning.site != 0 ? warning.site : warning.object;
      if (warned.insert({warning.call, key}).second) {
        fresh.push_back(&warning);
      }
    }
    if (fresh.empty()) {
      return;
    }
    Symbols symbols(runner.mappings());
    for (const ExploreWarning* warning : fresh) {
      symbols.want(warning->site);
    }
    symbols.resolve();
    for (const ExploreWarning* warning : fresh) {
      std::fprintf(stderr, "%s\n", warningText(*warning, symbols).c_str());
    }
    std::fflush(stderr);
  }

  // Makes the accesses at `sites` scheduling points from the next plan on;
  // dfs then starts again, since every choice point after the first such
  // access moves. True when a site was new.
  bool addRaceSites(const std::vector<uint64_t>& sites) {
    bool added = false;
    for (const uint64_t site : sites) {
      // Sites beyond kExploreMaxRaceSites are ignored and do not count as new. Otherwise a race at
      // such a site would restart the search each time it was seen.
      if (std::find(pointSites.begin(), pointSites.end(), site) ==
              pointSites.end() &&
          pointSites.size() < kExploreMaxRaceSites) {
        pointSites.push_back(site);
        added = true;
      }
    }
    return added;
  }

  // The next run for `runner` to make, none once the exploration ends.
  std::optional<Plan> nextPlan(const Runner* runner) {
    // Goes round until it can hand out a plan, finds that the search is over, or has to wait. An
    // empty list of work is not the end while other runs are in flight, since finish may add to
    // it.
    std::unique_lock<std::mutex> guard(mutex);
    for (;;) {
      if (stopping) {
        return std::nullopt;
      }
      bool more = nextRun < runLimit();
      if (options.strategy == Strategy::kDfs) {
        more = tree ? !tree->empty() : !stack.empty();
      }
      // Reached only by a depth-first search that still has work when --runs is used up, because
      // for the other strategies more is already false at the limit.
      if (more && nextRun >= runLimit()) {
        bounded = true;
        stopping = true;
        changed.notify_all();
        ended.notify_all();
        return std::nullopt;
      }
      if (more) {
        Plan plan = basePlan();
        if (tree) {
          Branch branch = *tree->take();
          plan.forced = std::move(branch.forced);
          plan.sleeping = std::move(branch.sleeping);
          plan.follow = std::move(branch.follow);
          plan.preemptionBudget = branch.level;
        } else if (options.strategy == Strategy::kDfs) {
          plan.forced = std::move(stack.back());
          stack.pop_back();
        } else {
          plan.mode =
              options.strategy == Strategy::kPct ? kPlanPct : kPlanRandom;
          // Depends only on --seed and the run's number, with unsigned arithmetic that wraps.
          // Whichever worker or part makes a run, it gets the same seed.
          plan.seed = (options.seed * 0x9E3779B97F4A7C15ULL) ^
                      (nextRun * 0xD1B54A32D192ED03ULL);
          // For pct, --preemptions sets the number of change points, cut to 64 so that an
          // unbounded setting still gives a usable count.
          plan.changePoints = std::min<uint32_t>(options.preemptions, 64);
          plan.expectedChoices = expectedChoices;
          plan.wakeUpBudget = options.spurious;
        }
        inFlight[runner] = {nextRun + 1, std::chrono::steady_clock::now()};
        nextRun += runStride();
        // Counted under the same lock that took the work, so no other worker can see the list
        // empty and nobody busy in between. work takes it back after finish.
        ++busy;
        return plan;
      }
      // Levels are opened only when the current one is empty and no run that could add to it is
      // left. A true result means that there is new work, so the loop looks again.
      if (busy == 0 && tree && tree->nextLevel()) {
        continue;
      }
      if (busy == 0) {
        // pct and random have no natural end: they get here by using up the run limit, so their
        // result is never called complete.
        if (options.strategy != Strategy::kDfs) {
          bounded = true;
        }
        stopping = true;
        changed.notify_all();
        ended.notify_all();
        return std::nullopt;
      }
      changed.wait(guard);
    }
  }

  std::unique_ptr<Tree> makeTree() const {
    return std::make_unique<Tree>(options.preemptions, options.spurious,
                                  options.preemptions != kUnbounded);
  }

  // The settings shared by all plans. The copy of pointSites also serves as a mark of when the
  // plan was made: finish compares its size with the current list. While workers run, call this
  // with mutex held.
  Plan basePlan() const {
    Plan plan;
    plan.timeoutSeconds = options.timeoutSeconds;
    plan.maxSteps = options.maxSteps;
    plan.memory = options.memory;
    plan.races = options.races;
    plan.unseenCode = options.unseenCode;
    plan.model = options.model;
    plan.pointSites = pointSites;
    return plan;
  }

  // Without --runs a depth-first search goes on until its tree is used up, while pct and random
  // stop at 1000.
  uint64_t runLimit() const {
    if (options.runs) {
      return *options.runs;
    }
    return options.strategy == Strategy::kDfs ? UINT64_MAX : 1000;
  }

  void work(Runner& runner) {
    try {
      while (std::optional<Plan> plan = nextPlan(&runner)) {
        const Run& run = runner.run(*plan);
        finish(run, *plan, runner);
        std::lock_guard<std::mutex> guard(mutex);
        inFlight.erase(&runner);
        // Must come after finish. If busy fell to 0 before the run's children were stored, another
        // worker could find no work and nobody busy, and end the search too early.
        --busy;
        changed.notify_all();
        if (stopping && busy == 0) {
          ended.notify_all();
        }
      }
    } catch (const SetupError& error) {
      // The run that threw was counted in busy by nextPlan and did not get to the decrement above,
      // so it is taken back here. Without that, progress would wait for it forever. The first
      // error is kept and the others end quietly.
      std::lock_guard<std::mutex> guard(mutex);
      inFlight.erase(&runner);
      if (!setupError) {
        setupError = error.what();
      }
      stopping = true;
      --busy;
      changed.notify_all();
      ended.notify_all();
    }
  }

  // Runs on the thread that called runWorkers and returns once stopping is set and no run is in
  // flight. The mutex is held except during the wait, which ends after a second at the latest, so
  // a line can appear even when no run finishes.
  void progress() {
    const bool terminal = isatty(STDERR_FILENO) != 0;
    bool shown = false;
    std::unique_lock<std::mutex> guard(mutex);
    while (!stopping || busy != 0) {
      ended.wait_for(guard, std::chrono::seconds(1));
      const double seconds = std::chrono::duration<double>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
      // Nothing is printed in the first second, and after that at most one line a second. Both
      // times count from the start of the whole exploration, so units that follow each other
      // quickly do not each print a line.
      if (seconds >= 1.0 && (!stopping || busy != 0) &&
          seconds - lastProgress >= 1.0) {
        lastProgress = seconds;
        std::fprintf(stderr, "%sexplored %llu schedules, %.0f runs/s%s%s",
                     terminal ? "\r" : "",
                     static_cast<unsigned long long>(done),
                     static_cast<double>(done) / seconds, longestRun().c_str(),
                     terminal ? "" : "\n");
        std::fflush(stderr);
        shown = true;
      }
    }
    if (shown && terminal) {
      std::fputs("\n", stderr);
    }
  }

  // The run in flight for longest, once it has taken a second or more:
  // a run that does not end shows itself before the watchdog ends it.
  std::string longestRun() const {
    // Reads inFlight, so the caller must hold mutex, as progress does.
    const auto now = std::chrono::steady_clock::now();
    const Flight* oldest = nullptr;
    for (const auto& entry : inFlight) {
      if (oldest == nullptr || entry.second.started < oldest->started) {
        oldest = &entry.second;
      }
    }
    if (oldest == nullptr) {
      return {};
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now - oldest->started)
            .count();
    // The cast drops fractions, so a run of 0.9 seconds counts as 0 and is not mentioned.
    if (seconds < 1) {
      return {};
    }
    return "; run " + std::to_string(oldest->number) + " has taken " +
           std::to_string(seconds) + " s of --timeout " +
           std::to_string(options.timeoutSeconds);
  }

  // Runs as printed from any folder: back in this one, where PROGRAM, the
  // check and the arguments mean what they meant here, PROGRAM sees the
  // same argv[0], and vesk-explore by its absolute path.
  std::string replayLine(const Failure& found) const {
    // An option is added when it was set apart from its default, so a new option that changes what
    // a run does or how it is judged has to be added here too, or the printed command may not
    // reproduce the failure.
    std::string line = "replay: ";
    const std::string folder = currentFolder();
    if (!folder.empty()) {
      line += "cd " + shellQuoted(folder) + " && ";
    }
    const std::string self = selfPath();
    line += (self.empty() ? "vesk-explore" : shellQuoted(self)) + " --replay " +
            found.schedule;
    if (options.memory != kMemoryDefault) {
      line += std::string(" --memory ") + memoryName(options.memory);
    }
    if (options.model == kModelRc11) {
      line += " --model rc11";
    }
    if (options.races == kRacesExplore) {
      line += " --races explore";
    } else if (options.races == kRacesReport) {
      line += " --races report";
    }
    if (options.unseenCode == kUnseenInterleaved) {
      line += " --unseen-code interleave";
    }
    // The schedule numbers its choice points with these accesses among them, so a replay without
    // the sites would force the wrong ones.
    if (!found.pointSites.empty()) {
      line += " --race-sites " + sitesText(found.pointSites);
    }
    if (options.check) {
      line += " --check " + shellQuoted(*options.check);
    }
    if (options.freshProcess) {
      line += " --fresh-process";
    }
    const Options defaults;
    if (options.timeoutSeconds != defaults.timeoutSeconds) {
      line += " --timeout " + std::to_string(options.timeoutSeconds);
    }
    if (options.maxSteps != defaults.maxSteps) {
      line += " --max-steps " + std::to_string(options.maxSteps);
    }
    line += " --";
    for (const std::string& word : options.program) {
      line += " " + shellQuoted(word);
    }
    return line;
  }

  // KIND: DETAIL; schedule S; P preemptions, DETAIL ending with the loads
  // that read no latest store, if any
  static std::string failureText(const Failure& found) {
    return found.verdict.kind + ": " + found.verdict.detail +
           (found.olderReads.empty()
                ? std::string()
                : "; not the latest: " + found.olderReads) +
           "; schedule " + found.schedule + "; " +
           std::to_string(found.preemptions) +
           (found.preemptions == 1 ? " preemption" : " preemptions");
  }

  int reportFailure(uint64_t explored, const Failure& found) const {
    const std::string verdict =
        "explored " + std::to_string(explored) + " schedules, 1 failing";
    std::cout << verdict << "\n"
              << "failure: " << failureText(found) << "\n"
              << replayLine(found) << std::endl;
    tell(verdict, "failure: " + failureText(found), replayLine(found));
    return 1;
  }

  // The outcome is optional: with a null pointer the result goes to standard output only.
  void tell(const std::string& verdict, const std::string& failureLine,
            const std::string& replay) const {
    if (outcome != nullptr) {
      *outcome = Outcome{done, verdict, failureLine, replay};
    }
  }

  // A failure takes precedence over reported races, and these over success. The result is 1 for
  // either of the first two and 0 otherwise, and explore passes it on to its caller.
  int report() const {
    std::cout << "runs " << done << ", distinct traces " << traces.size()
              << ", sleep-set-blocked " << sleepBlocked << "\n";
    // Said only when --memory was left at its default: someone who asked for sync knows that
    // memory is not watched, and the other settings make judge throw instead.
    if (!memorySeen && options.memory == kMemoryDefault) {
      std::cout << memoryNotSeenLine(options.unseenCode) << "\n";
    }
    for (const Failure& race : reported) {
      std::cout << failureText(race) << "\n" << replayLine(race) << "\n";
    }
    if (failure) {
      return reportFailure(done, *failure);
    }
    const char* const ending =
        bounded ? "bounded by --runs" : "complete within bounds";
    const std::string explored =
        "explored " + std::to_string(done) + " schedules, ";
    if (!reported.empty()) {
      const std::string verdict =
          explored + std::to_string(reported.size()) +
          (reported.size() == 1 ? " data race (" : " data races (") + ending +
          ")";
      std::cout << verdict << std::endl;
      // The outcome has room for one failure, so it gets the first race, while the loop above has
      // printed them all.
      tell(verdict, failureText(reported[0]), replayLine(reported[0]));
      return 1;
    }
    const std::string verdict = explored + "0 failing (" + ending + ")";
    std::cout << verdict << std::endl;
    tell(verdict, "", "");
    return 0;
  }

  // --gdb: where gdb stops the run. A failure the runtime finds stops its
  // thread there; gdb, attached from the first step, stops at a signal by
  // itself and at an exit by a breakpoint; a run that hangs stops at its
  // last step before the hang. A first replay tells which.
  void planDebugger(Plan& plan, Runner& runner) {
    const std::string gdb = resolveProgram("gdb");
    // gdb carries out the -ex commands in order. The breakpoint has to come before kProgramFrame,
    // which collects the numbers of the existing breakpoints once, when it is loaded.
    const std::vector<std::string> atStop = {
        gdb,   "-ex",     "break veskExploreStop", "-ex", kProgramFrame,
        "-ex", "continue"};
    plan.debugging = true;
    plan.debugger = atStop;
    // The debugged run includes the time someone spends at the gdb prompt, so the program's usual
    // limit is not applied to it.
    plan.timeoutSeconds = 0;
    if (options.stopAt) {
      plan.debugStep = *options.stopAt;
      return;
    }
    // Built afresh so that this trial run has no debugger and keeps the normal timeout: a hang
    // then ends and can be recognised as one.
    Plan first = basePlan();
    first.forced = plan.forced;
    const Run& run = runner.run(first);
    const Verdict verdict = judge(run, runner);
    // The runtime stops at this failure by itself, so the commands set above already fit and no
    // step needs to be named.
    if (kindOf(run.failure) != nullptr) {
      return;
    }
    if (verdict.kind == "signal") {
      plan.debugStep = 0;
      plan.debugger = {gdb, "-ex", "continue"};
    } else if (verdict.kind == "exit-status") {
      plan.debugStep = 0;
      plan.debugger = {gdb,           "-ex", "break exit", "-ex",
                       kProgramFrame, "-ex", "continue"};
    } else if (verdict.kind == "timeout") {
      if (run.events.empty()) {
        throw SetupError("--gdb: the run hangs before its first step");
      }
      // Steps count from 0, so after 12 recorded events the last step before the hang is 11. The
      // check above keeps an empty list from wrapping round to a huge step.
      plan.debugStep = static_cast<uint32_t>(run.events.size() - 1);
    } else {
      const char* why = "--gdb: the replay does not fail";
      if (verdict.kind == "check") {
        why =
            "--gdb: the replay fails by the check's verdict on its output, "
            "after its end";
      } else if (!run.reports.empty()) {
        why = "--gdb: the replay reports data races, which do not stop it";
      }
      throw SetupError(std::string(why) +
                       ": --stop-at STEP names a step to stop at");
    }
  }

  int replay() {
    Plan plan = basePlan();
    // The schedule must be one that parseSchedule accepts, since the result is used without a
    // test.
    plan.forced = *parseSchedule(*options.replay);
    Runner& runner = *runners[0];
    if (options.gdb) {
      planDebugger(plan, runner);
    }
    const Run& run = runner.run(plan);
    // Under gdb a run that was never handed to the debugger ended before reaching the chosen step,
    // so there was nothing to stop at.
    if (options.gdb && !run.debugged) {
      throw SetupError("the run ended before step " +
                       std::to_string(plan.debugStep) +
                       " (--stop-at): it took " +
                       std::to_string(run.events.size()) + " steps");
    }
    std::fwrite(run.out.data(), 1, run.out.size(), stdout);
    std::fflush(stdout);
    std::fwrite(run.err.data(), 1, run.err.size(), stderr);
    std::fflush(stderr);
    if (options.trace) {
      printTrace(std::cerr, runner.events(), run.reads, runner.mappings());
    }
    // Comes after the program's own output and the trace, so that warnings and the verdict follow
    // them, and before writePicture, which takes the kind and detail from the failure recorded
    // here.
    finish(run, plan, runner);
    if (options.html) {
      writePicture(run, runner);
    }
    runner.finish();
    return report();
  }

  void writePicture(const Run& run, const Runner& runner) const {
    Picture picture;
    for (const std::string& word : options.program) {
      picture.command +=
          (picture.command.empty() ? "" : " ") + shellQuoted(word);
    }
    picture.schedule = scheduleOf(run.choices);
    if (failure) {
      picture.kind = failure->verdict.kind;
      picture.detail = failure->verdict.detail;
    }
    std::ofstream page(*options.html);
    if (page) {
      writePage(page, picture, run, runner.mappings());
      page.close();
    }
    // Tested again after close, because buffered text may reach the disk only then, and a full
    // disk would go unnoticed if only the opening were checked.
    if (!page) {
      throw SetupError("cannot write " + *options.html + ": " +
                       std::strerror(errno));
    }
  }

  Options options;
  Program program;
  Outcome* outcome;
  std::vector<std::unique_ptr<Runner>> runners;
  std::chrono::steady_clock::time_point started;
  // A member, not a local of progress, because progress is called anew for each unit and the pause
  // between lines must span those calls.
  double lastProgress = 0;
  // The number of choice points pct spreads its change points over. It comes from the first
  // default run and can only grow afterwards, and only when races do not end a run as failures.
  uint32_t expectedChoices = 0;

  std::mutex mutex;
  std::condition_variable changed;  // work to take, or the end
  std::condition_variable ended;    // the end, for the progress line
  std::vector<Forced> stack;
  std::unique_ptr<Tree> tree;
  std::set<uint64_t> traces;
  std::set<std::pair<uint8_t, uint64_t>> warned;
  uint64_t sleepBlocked = 0;
  uint64_t nextRun = 0;
  uint64_t done = 0;
  // Runs handed out by nextPlan and not yet finished. The search is over only when this is 0 and
  // no work is left.
  int busy = 0;
  bool stopping = false;
  // Set when the run limit ended the search, which makes the verdict say "bounded by --runs"
  // instead of "complete within bounds".
  bool bounded = false;
  bool memorySeen = false;  // some run saw the program's memory
  std::optional<Failure> failure;
  struct Flight {
    uint64_t number = 0;  // the run's number, from 1
    std::chrono::steady_clock::time_point started;
  };
  std::map<const Runner*, Flight> inFlight;
  // --races report: each pair of sites once, in either order.
  std::set<std::pair<uint64_t, uint64_t>> reportedSites;
  std::vector<Failure> reported;
  std::optional<std::string> setupError;
  // Initialised from options, so it must stay declared after that member. Sites are appended and
  // never removed, which finish relies on when it compares sizes.
  std::vector<uint64_t> pointSites = options.raceSites;
  // --shard: the units this part explored, the one it is in (dfs), and
  // where it failed: the unit and the run's number within it.
  std::map<uint64_t, UnitFigures> units;
  uint64_t currentUnit = 0;
  uint64_t unitCount = 1;
  uint64_t splitPrint = 0;
  std::pair<uint64_t, uint64_t> failureAt;

  // Separate from mutex, so that looking up a check's status does not wait for the search's
  // bookkeeping.
  std::mutex cacheMutex;
  std::map<std::string, int> checkCache;
};

}  // namespace

// Returns 1 when a run failed or a race was reported and 0 otherwise. A SetupError, which means
// that the exploration could not be carried out, passes through to the caller.
int explore(Options options, Program program, Outcome* outcome) {
  Explorer explorer(std::move(options), std::move(program), outcome);
  return explorer.explore();
}

}  // namespace explore
