// vesk-explore: runs a program with its threads serialised and explores its
// schedules (README.md). Exit status 0 when no run failed, 1 when one did,
// 2 for a usage or set-up error.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "Runner.h"
#include "Schedule.h"
#include "protocol.h"

namespace explore {

namespace {

enum class Strategy { kDfs, kPct, kRandom };

struct Options {
  Strategy strategy = Strategy::kDfs;
  uint32_t preemptions = 2;
  uint32_t spurious = 0;
  std::optional<uint64_t> runs;
  uint64_t seed = 1;
  std::optional<std::string> replay;
  std::optional<std::string> check;
  uint32_t jobs = 1;
  std::vector<std::string> program;
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const char kUsage[] =
    "usage: vesk-explore [--strategy dfs|pct|random] [--preemptions N] "
    "[--spurious S]\n"
    "                    [--runs N] [--seed K] [--replay SCHEDULE] "
    "[--check CMD] [--jobs J]\n"
    "                    -- PROGRAM [ARGS...]\n";

uint64_t parseNumber(const std::string& option, const std::string& value,
                     uint64_t lowest, uint64_t highest) {
  const std::string wanted = option + " wants a whole number from " +
                             std::to_string(lowest) + " to " +
                             std::to_string(highest) + ", not '" + value + "'";
  if (value.empty() ||
      value.find_first_not_of("0123456789") != std::string::npos) {
    throw UsageError(wanted);
  }
  errno = 0;
  const unsigned long long number = std::strtoull(value.c_str(), nullptr, 10);
  if (errno != 0 || number < lowest || number > highest) {
    throw UsageError(wanted);
  }
  return number;
}

Options parseOptions(int argc, char** argv) {
  Options options;
  int index = 1;
  for (; index < argc; ++index) {
    std::string option = argv[index];
    if (option == "--") {
      ++index;
      break;
    }
    if (option.rfind("--", 0) != 0) {
      break;
    }
    std::optional<std::string> value;
    const size_t equals = option.find('=');
    if (equals != std::string::npos) {
      value = option.substr(equals + 1);
      option.resize(equals);
    }
    if (option == "--help") {
      std::cout << kUsage;
      std::exit(0);
    }
    static const char* const kKnown[] = {
        "--strategy", "--preemptions", "--spurious", "--runs",
        "--seed",     "--replay",      "--check",    "--jobs"};
    bool known = false;
    for (const char* name : kKnown) {
      known = known || option == name;
    }
    if (!known) {
      throw UsageError("unknown option " + option);
    }
    if (!value) {
      if (index + 1 >= argc) {
        throw UsageError(option + " wants a value");
      }
      value = argv[++index];
    }
    if (option == "--strategy") {
      if (*value == "dfs") {
        options.strategy = Strategy::kDfs;
      } else if (*value == "pct") {
        options.strategy = Strategy::kPct;
      } else if (*value == "random") {
        options.strategy = Strategy::kRandom;
      } else {
        throw UsageError("--strategy wants dfs, pct or random, not '" + *value +
                         "'");
      }
    } else if (option == "--preemptions") {
      options.preemptions =
          static_cast<uint32_t>(parseNumber(option, *value, 0, 64));
    } else if (option == "--spurious") {
      options.spurious =
          static_cast<uint32_t>(parseNumber(option, *value, 0, 64));
    } else if (option == "--runs") {
      options.runs = parseNumber(option, *value, 1, UINT64_MAX);
    } else if (option == "--seed") {
      options.seed = parseNumber(option, *value, 0, UINT64_MAX);
    } else if (option == "--replay") {
      if (!parseSchedule(*value)) {
        throw UsageError("malformed schedule '" + *value + "'");
      }
      options.replay = *value;
    } else if (option == "--check") {
      options.check = *value;
    } else {
      options.jobs = static_cast<uint32_t>(parseNumber(option, *value, 1, 256));
    }
  }
  for (; index < argc; ++index) {
    options.program.emplace_back(argv[index]);
  }
  if (options.program.empty()) {
    throw UsageError("missing PROGRAM (after --)");
  }
  return options;
}

bool isExecutableFile(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

std::string resolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (!isExecutableFile(name)) {
      throw UsageError(name + ": not an executable file");
    }
    return name;
  }
  const char* path = std::getenv("PATH");
  std::string directories = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    const size_t end = directories.find(':', start);
    std::string directory = directories.substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate =
        (directory.empty() ? std::string(".") : directory) + "/" + name;
    if (isExecutableFile(candidate)) {
      return candidate;
    }
    if (end == std::string::npos) {
      throw UsageError(name + ": not found in PATH");
    }
    start = end + 1;
  }
}

// The absolute path of this vesk-explore, or "" where /proc is missing.
std::string selfPath() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  return length > 0 ? std::string(self, static_cast<size_t>(length))
                    : std::string();
}

std::string findRuntime() {
  if (const char* chosen = std::getenv("VESK_EXPLORE_RUNTIME")) {
    if (access(chosen, R_OK) != 0) {
      throw UsageError(std::string("runtime not found: ") + chosen +
                       " (VESK_EXPLORE_RUNTIME)");
    }
    return chosen;
  }
  const std::string self = selfPath();
  if (!self.empty()) {
    std::string installed =
        self.substr(0, self.rfind('/') + 1) + VESK_EXPLORE_INSTALLED_RUNTIME;
    if (access(installed.c_str(), R_OK) == 0) {
      return installed;
    }
  }
  if (access(VESK_EXPLORE_BUILD_RUNTIME, R_OK) == 0) {
    return VESK_EXPLORE_BUILD_RUNTIME;
  }
  throw UsageError("runtime not found: neither " VESK_EXPLORE_BUILD_RUNTIME
                   " nor " VESK_EXPLORE_INSTALLED_RUNTIME
                   " beside vesk-explore (set VESK_EXPLORE_RUNTIME)");
}

// The folder vesk-explore runs in, or "" when it cannot be named.
std::string currentFolder() {
  char folder[PATH_MAX];
  return getcwd(folder, sizeof folder) != nullptr ? std::string(folder)
                                                  : std::string();
}

std::string shellQuoted(const std::string& word) {
  if (!word.empty() && word.find_first_not_of(
                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTU"
                           "VWXYZ0123456789._-/:=+,@%") == std::string::npos) {
    return word;
  }
  std::string quoted = "'";
  for (const char character : word) {
    if (character == '\'') {
      quoted += "'\\''";
    } else {
      quoted += character;
    }
  }
  return quoted + "'";
}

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
    case kFailExitHolding:
      return "exit-holding";
    case kFailStepLimit:
      return "step-limit";
    case kFailNone:
    case kFailScheduleMismatch:
    case kFailTooManyThreads:
    case kFailExec:
      break;
  }
  return nullptr;
}

struct Verdict {
  std::string kind;  // empty when the run passed
  std::string detail;
};

struct Failure {
  Verdict verdict;
  std::string schedule;
};

std::string signalName(int number) {
  const char* abbreviation = sigabbrev_np(number);
  if (abbreviation == nullptr) {
    return "signal " + std::to_string(number);
  }
  return std::string("SIG") + abbreviation;
}

class Explorer {
 public:
  Explorer(Options options, Program program)
      : options(std::move(options)), program(std::move(program)) {}

  int explore() {
    const uint32_t jobs = options.replay ? 1 : options.jobs;
    for (uint32_t job = 0; job < jobs; ++job) {
      runners.push_back(std::make_unique<Runner>(program));
    }
    if (options.replay) {
      return replay();
    }
    started = std::chrono::steady_clock::now();
    if (options.strategy == Strategy::kDfs) {
      stack.emplace_back();
    } else {
      // The first run, with the default schedule, tells PCT how many choice
      // points a run has.
      Plan first;
      const Run run = runners[0]->run(first);
      expectedChoices = static_cast<uint32_t>(run.choices.size());
      finish(run, first, *runners[0]);
      nextRun = 1;
    }
    std::vector<std::thread> workers;
    for (auto& runner : runners) {
      workers.emplace_back([this, &runner] { work(*runner); });
    }
    progress();
    for (std::thread& worker : workers) {
      worker.join();
    }
    if (setupError) {
      throw SetupError(*setupError);
    }
    return report();
  }

 private:
  Verdict judge(const Run& run, Runner& runner) {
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
    if (run.failure == kFailTooManyThreads) {
      throw SetupError("the program uses " + run.detail +
                       ", which vesk-explore cannot follow");
    }
    const std::string thread = " in thread " + std::to_string(run.lastThread);
    if (WIFSIGNALED(run.waitStatus)) {
      if (WTERMSIG(run.waitStatus) == SIGALRM) {
        return {"timeout", "no end after 20 s of wall-clock time; thread " +
                               std::to_string(run.lastThread) +
                               " had the turn"};
      }
      return {"signal", signalName(WTERMSIG(run.waitStatus)) + thread};
    }
    if (WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) != 0) {
      return {"exit-status",
              "status " + std::to_string(WEXITSTATUS(run.waitStatus))};
    }
    if (options.check) {
      const int status = checked(run.out, runner);
      if (status != 0) {
        return {"check", "status " + std::to_string(status)};
      }
    }
    return {};
  }

  // Identical outputs need one check.
  int checked(const std::string& out, Runner& runner) {
    {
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

  static void costs(const ExploreChoice& choice, uint32_t option,
                    uint32_t& preemptions, uint32_t& wakeUps) {
    if (choice.kind != kChoiceRun || option == 0) {
      return;
    }
    if (option >= choice.runOptions) {
      ++wakeUps;
    }
    if (option >= choice.canGoOn || choice.preemptible != 0) {
      ++preemptions;
    }
  }

  // The runs that differ from `plan`'s run at one choice point after its
  // last forced one, within the bounds.
  void expand(const Plan& plan, const Run& run, std::vector<Forced>& items) {
    const uint32_t first =
        plan.forced.empty() ? 0 : plan.forced.back().point + 1;
    uint32_t preemptions = 0;
    uint32_t wakeUps = 0;
    for (uint32_t point = 0; point < run.choices.size(); ++point) {
      const ExploreChoice& choice = run.choices[point];
      if (point >= first) {
        for (uint32_t option = 1; option < choice.options; ++option) {
          uint32_t p = preemptions;
          uint32_t w = wakeUps;
          costs(choice, option, p, w);
          if (p <= options.preemptions && w <= options.spurious) {
            Forced forced = plan.forced;
            forced.push_back({point, option});
            items.push_back(std::move(forced));
          }
        }
      }
      costs(choice, choice.chosen, preemptions, wakeUps);
    }
  }

  // Records a finished run; true when the exploration goes on.
  void finish(const Run& run, const Plan& plan, Runner& runner) {
    if (!plan.forced.empty() && run.failure == kFailNone &&
        plan.forced.back().point >= run.choices.size() &&
        !WIFSIGNALED(run.waitStatus)) {
      throw SetupError(
          "the schedule does not fit the program: the run ended after " +
          std::to_string(run.choices.size()) + " choice points");
    }
    const Verdict verdict = judge(run, runner);
    std::vector<Forced> items;
    if (verdict.kind.empty() && options.strategy == Strategy::kDfs) {
      expand(plan, run, items);
    }
    std::lock_guard<std::mutex> guard(mutex);
    ++done;
    if (!verdict.kind.empty() && !failure) {
      failure = Failure{verdict, scheduleOf(run.choices)};
      stopping = true;
    }
    for (auto item = items.rbegin(); item != items.rend(); ++item) {
      stack.push_back(std::move(*item));
    }
    changed.notify_all();
  }

  std::optional<Plan> nextPlan() {
    std::unique_lock<std::mutex> guard(mutex);
    for (;;) {
      if (stopping) {
        return std::nullopt;
      }
      const bool more = options.strategy == Strategy::kDfs
                            ? !stack.empty()
                            : nextRun < runLimit();
      if (more && nextRun >= runLimit()) {
        bounded = true;
        stopping = true;
        changed.notify_all();
        ended.notify_all();
        return std::nullopt;
      }
      if (more) {
        Plan plan;
        if (options.strategy == Strategy::kDfs) {
          plan.forced = std::move(stack.back());
          stack.pop_back();
        } else {
          plan.mode =
              options.strategy == Strategy::kPct ? kPlanPct : kPlanRandom;
          plan.seed = (options.seed * 0x9E3779B97F4A7C15ULL) ^
                      (nextRun * 0xD1B54A32D192ED03ULL);
          plan.changePoints = options.preemptions;
          plan.expectedChoices = expectedChoices;
          plan.wakeUpBudget = options.spurious;
        }
        ++nextRun;
        ++busy;
        return plan;
      }
      if (busy == 0) {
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

  uint64_t runLimit() const {
    if (options.runs) {
      return *options.runs;
    }
    return options.strategy == Strategy::kDfs ? UINT64_MAX : 1000;
  }

  void work(Runner& runner) {
    try {
      while (std::optional<Plan> plan = nextPlan()) {
        const Run run = runner.run(*plan);
        finish(run, *plan, runner);
        std::lock_guard<std::mutex> guard(mutex);
        --busy;
        changed.notify_all();
        if (stopping && busy == 0) {
          ended.notify_all();
        }
      }
    } catch (const SetupError& error) {
      std::lock_guard<std::mutex> guard(mutex);
      if (!setupError) {
        setupError = error.what();
      }
      stopping = true;
      --busy;
      changed.notify_all();
      ended.notify_all();
    }
  }

  void progress() {
    const bool terminal = isatty(STDERR_FILENO) != 0;
    bool shown = false;
    std::unique_lock<std::mutex> guard(mutex);
    while (!stopping || busy != 0) {
      ended.wait_for(guard, std::chrono::seconds(1));
      const double seconds = std::chrono::duration<double>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
      if (seconds >= 1.0 && (!stopping || busy != 0) &&
          seconds - lastProgress >= 1.0) {
        lastProgress = seconds;
        std::fprintf(stderr, "%sexplored %llu schedules, %.0f runs/s%s",
                     terminal ? "\r" : "",
                     static_cast<unsigned long long>(done),
                     static_cast<double>(done) / seconds, terminal ? "" : "\n");
        std::fflush(stderr);
        shown = true;
      }
    }
    if (shown && terminal) {
      std::fputs("\n", stderr);
    }
  }

  // Runs as printed from any folder: back in this one, where PROGRAM, the
  // check and the arguments mean what they meant here, PROGRAM sees the
  // same argv[0], and vesk-explore by its absolute path.
  std::string replayLine(const std::string& schedule) const {
    std::string line = "replay: ";
    const std::string folder = currentFolder();
    if (!folder.empty()) {
      line += "cd " + shellQuoted(folder) + " && ";
    }
    const std::string self = selfPath();
    line += (self.empty() ? "vesk-explore" : shellQuoted(self)) + " --replay " +
            schedule;
    if (options.check) {
      line += " --check " + shellQuoted(*options.check);
    }
    line += " --";
    for (const std::string& word : options.program) {
      line += " " + shellQuoted(word);
    }
    return line;
  }

  int reportFailure(uint64_t explored, const Failure& found) const {
    std::cout << "explored " << explored << " schedules, 1 failing\n"
              << "failure: " << found.verdict.kind << ": "
              << found.verdict.detail << "; schedule " << found.schedule << "\n"
              << replayLine(found.schedule) << std::endl;
    return 1;
  }

  int report() const {
    if (failure) {
      return reportFailure(done, *failure);
    }
    std::cout << "explored " << done << " schedules, 0 failing ("
              << (bounded ? "bounded by --runs" : "complete within bounds")
              << ")" << std::endl;
    return 0;
  }

  int replay() {
    Plan plan;
    plan.forced = *parseSchedule(*options.replay);
    Runner& runner = *runners[0];
    const Run run = runner.run(plan);
    std::fwrite(run.out.data(), 1, run.out.size(), stdout);
    std::fflush(stdout);
    std::fwrite(run.err.data(), 1, run.err.size(), stderr);
    std::fflush(stderr);
    finish(run, plan, runner);
    return report();
  }

  Options options;
  Program program;
  std::vector<std::unique_ptr<Runner>> runners;
  std::chrono::steady_clock::time_point started;
  double lastProgress = 0;
  uint32_t expectedChoices = 0;

  std::mutex mutex;
  std::condition_variable changed;  // work to take, or the end
  std::condition_variable ended;    // the end, for the progress line
  std::vector<Forced> stack;
  uint64_t nextRun = 0;
  uint64_t done = 0;
  int busy = 0;
  bool stopping = false;
  bool bounded = false;
  std::optional<Failure> failure;
  std::optional<std::string> setupError;

  std::mutex cacheMutex;
  std::map<std::string, int> checkCache;
};

}  // namespace

}  // namespace explore

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  try {
    explore::Options options = explore::parseOptions(argc, argv);
    explore::Program program;
    program.path = explore::resolveProgram(options.program[0]);
    program.arguments = options.program;
    program.runtime = explore::findRuntime();
    explore::Explorer explorer(std::move(options), std::move(program));
    return explorer.explore();
  } catch (const std::exception& error) {
    std::cerr << "vesk-explore: " << error.what() << std::endl;
    return 2;
  }
}
