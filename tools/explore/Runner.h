// One job of vesk-explore: the program started once with the runtime
// preloaded, serving runs by fork (protocol.h). A Runner is used by one
// thread at a time. Set-up faults throw SetupError.
#ifndef VESK_EXPLORE_RUNNER_H
#define VESK_EXPLORE_RUNNER_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

#include "Schedule.h"
#include "protocol.h"

namespace explore {

struct SetupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Program {
  std::string path;                    // resolved, executable
  std::vector<std::string> arguments;  // argv, argv[0] as given
  std::string runtime;
  bool freshProcesses = false;  // no run process serves two runs
  // The most any wait of the driver takes: for main, a run's answer, the
  // check, the end of the server.
  uint32_t timeoutSeconds = 20;
};

struct Plan {
  ExplorePlanMode mode = kPlanForced;
  Forced forced;
  uint64_t seed = 0;
  uint32_t changePoints = 0;
  uint32_t expectedChoices = 0;
  uint32_t wakeUpBudget = 0;
  uint32_t timeoutSeconds = 20;
  uint32_t maxSteps = 1U << 20U;
  // kPlanForced: the threads asleep at the last forced choice, the threads
  // to run next, and the preemptions the run may spend on both.
  std::vector<ExploreEvent> sleeping;
  std::vector<uint16_t> follow;
  uint32_t preemptionBudget = 0;
  ExploreMemory memory = kMemoryDefault;
  ExploreRaces races = kRacesFail;
  ExploreUnseenCode unseenCode = kUnseenAtCalls;
  ExploreModel model = kModelSc;
  std::vector<uint64_t> pointSites;
  // --gdb: where the run stops for gdb (protocol.h); gdb's path, then its
  // arguments after those that attach it to the run.
  bool debugging = false;
  uint32_t debugStep = UINT32_MAX;
  std::vector<std::string> debugger;
};

struct Run {
  int waitStatus = 0;
  ExploreFailure failure = kFailNone;
  std::string detail;
  uint32_t lastThread = 0;
  std::vector<ExploreChoice> choices;
  std::vector<ExploreEvent> events;
  std::vector<ExploreRead> reads;  // --model rc11: each atomic load's store
  // A run that ended the process: the calls the other live threads had
  // pending then.
  std::vector<ExploreEvent> pending;
  std::vector<uint16_t> optionThreads;
  bool sleepBlocked = false;
  // No end within the timeout, though the run's watchdog did not end it:
  // the driver did.
  bool timedOut = false;
  ExploreMemory memory = kMemorySync;  // as the run resolved it
  std::vector<uint64_t> raceSites;     // kRacesExplore: new sites of races
  ExploreAccess race[2] = {};          // kFailDataRace
  ExploreBlock raceBlock = {};
  std::vector<ExploreRace> reports;  // kRacesReport
  std::vector<ExploreWarning> warnings;
  bool debugged = false;  // the run stopped for gdb
  std::string out;
  std::string err;
};

class Runner {
 public:
  explicit Runner(const Program& program);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The run, valid until the next one: its tables keep their memory from
  // run to run.
  const Run& run(const Plan& plan);

  // The steps of the last run, and the mappings it ran with.
  std::vector<ExploreEvent> events() const;
  std::string mappings() const;

  // The exit status of `command` run by /bin/sh with `input` on its
  // standard input; a command that does not end within the timeout is
  // killed, with its process group, and throws SetupError.
  int check(const std::string& command, const std::string& input);

  // No more runs: the server ends. Throws SetupError when it ended other
  // than at the end of the requests, as when a run killed it.
  void finish();

 private:
  // Whether the server has ended, waiting at most `ms` milliseconds; once
  // it has, `serverStatus` says how.
  bool serverEnded(int ms);
  [[noreturn]] void serverGone();
  void killRun() const;
  // Runs gdb on the run process, with the terminal, until it ends.
  void debug(const std::vector<std::string>& arguments);
  // Closes the requests and waits at most `ms` for the server to end, then
  // kills it and its run; true when it ended by itself.
  bool stopServer(int ms);
  int timeoutMs() const;

  const uint32_t timeoutSeconds;
  pid_t server = -1;
  int serverWatch = -1;  // a pidfd
  int serverStatus = 0;
  int request = -1;
  int reply = -1;
  int sharedFd = -1;
  int outFd = -1;
  int errFd = -1;
  int checkFd = -1;
  ExploreShared* shared = nullptr;
  Run last;
};

}  // namespace explore

#endif  // VESK_EXPLORE_RUNNER_H
