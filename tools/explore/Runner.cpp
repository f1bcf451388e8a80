#include "Runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "Options.h"
#include "Unseen.h"

extern char** environ;

namespace explore {

namespace {

int memoryFile(const char* name) {
  const int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) {
    throw SetupError(std::string("memfd_create: ") + std::strerror(errno));
  }
  return fd;
}

// What the last run wrote to `fd`, which is then emptied for the next run.
// The server, its runs and the driver share the file's offset.
std::string takeContent(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    throw SetupError(std::string("fstat: ") + std::strerror(errno));
  }
  std::string content(static_cast<size_t>(status.st_size), '\0');
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t got = pread(fd, &content[done], content.size() - done,
                              static_cast<off_t>(done));
    if (got <= 0) {
      break;
    }
    done += static_cast<size_t>(got);
  }
  content.resize(done);
  if (status.st_size != 0 &&
      (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)) {
    throw SetupError(std::string("emptying the output: ") +
                     std::strerror(errno));
  }
  return content;
}

bool readAll(int fd, void* buffer, size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  while (size != 0) {
    const ssize_t got = read(fd, bytes, size);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// How often a run still going is looked at from outside: a run that ends
// sooner costs no look.
constexpr int kLookEveryMs = 200;

bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

Runner::Runner(const Program& program) {
  sharedFd = memoryFile("vesk-explore-shared");
  outFd = memoryFile("vesk-explore-out");
  errFd = memoryFile("vesk-explore-err");
  checkFd = memoryFile("vesk-explore-check");
  if (ftruncate(sharedFd, sizeof(ExploreShared)) != 0) {
    throw SetupError(std::string("ftruncate: ") + std::strerror(errno));
  }
  void* mapping = mmap(nullptr, sizeof(ExploreShared), PROT_READ | PROT_WRITE,
                       MAP_SHARED, sharedFd, 0);
  if (mapping == MAP_FAILED) {
    throw SetupError(std::string("mmap: ") + std::strerror(errno));
  }
  shared = static_cast<ExploreShared*>(mapping);
  shared->freshProcesses = program.freshProcesses ? 1 : 0;

  int requestPipe[2];
  int replyPipe[2];
  if (pipe2(requestPipe, O_CLOEXEC) != 0 || pipe2(replyPipe, O_CLOEXEC) != 0) {
    throw SetupError(std::string("pipe: ") + std::strerror(errno));
  }
  request = requestPipe[1];
  reply = replyPipe[0];

  // The shell's own bookkeeping differs between the command that found a
  // failure and its replay line, pasted elsewhere (the command's name in
  // `_`, the folder left in OLDPWD, a logical PWD): left out or made
  // physical, so that the program's environment, and with it the place of
  // everything on main's stack, is the same.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!startsWith(*entry, "LD_PRELOAD=") &&
        !startsWith(*entry, VESK_EXPLORE_ENV "=") &&
        !startsWith(*entry, "_=") && !startsWith(*entry, "OLDPWD=") &&
        !startsWith(*entry, "PWD=")) {
      environment.emplace_back(*entry);
    }
  }
  const std::string folder = currentFolder();
  if (!folder.empty()) {
    environment.push_back("PWD=" + folder);
  }
  environment.push_back("LD_PRELOAD=" + program.runtime);
  if (std::getenv("LD_BIND_NOW") == nullptr) {
    environment.emplace_back("LD_BIND_NOW=1");
    environment.emplace_back(VESK_EXPLORE_ENV "=" VESK_EXPLORE_BIND_NOW);
  } else {
    environment.emplace_back(VESK_EXPLORE_ENV "=240-244");
  }
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> arguments = program.arguments;
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);

  server = fork();
  if (server < 0) {
    throw SetupError(std::string("fork: ") + std::strerror(errno));
  }
  if (server == 0) {
    if (dup2(requestPipe[0], kExploreFdRequest) < 0 ||
        dup2(replyPipe[1], kExploreFdReply) < 0 ||
        dup2(sharedFd, kExploreFdShared) < 0 ||
        dup2(outFd, kExploreFdOut) < 0 || dup2(errFd, kExploreFdErr) < 0 ||
        dup2(devNull, STDIN_FILENO) < 0 || dup2(outFd, STDOUT_FILENO) < 0 ||
        dup2(errFd, STDERR_FILENO) < 0) {
      _exit(127);
    }
    // The same addresses in every run and every replay: pthread_self()
    // values and printed pointers repeat exactly.
    personality(ADDR_NO_RANDOMIZE);
    execve(program.path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(requestPipe[0]);
  close(replyPipe[1]);
  if (devNull >= 0) {
    close(devNull);
  }
  char ready = 0;
  if (!readAll(reply, &ready, 1)) {
    ready = 0;
  }
  if (ready == 't') {
    throw SetupError(program.arguments[0] +
                     " starts threads before main, which vesk-explore "
                     "cannot follow");
  }
  if (ready != 'r') {
    throw SetupError(program.arguments[0] +
                     " did not reach main under the runtime (statically "
                     "linked, set-user-ID, or it ended before main)");
  }
  // What the program wrote before main is no run's.
  takeContent(outFd);
  takeContent(errFd);
}

Runner::~Runner() {
  if (request >= 0) {
    close(request);
  }
  if (server > 0) {
    int status = 0;
    waitpid(server, &status, 0);
  }
  for (const int fd : {reply, sharedFd, outFd, errFd, checkFd}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  if (shared != nullptr) {
    munmap(shared, sizeof(ExploreShared));
  }
}

const Run& Runner::run(const Plan& plan) {
  if (plan.forced.size() > kExploreMaxForced) {
    throw SetupError("a limit of vesk-explore: a schedule of more than " +
                     std::to_string(kExploreMaxForced) + " choices");
  }
  shared->mode = plan.mode;
  shared->forcedCount = static_cast<uint32_t>(plan.forced.size());
  std::copy(plan.forced.begin(), plan.forced.end(), shared->forced);
  shared->seed = plan.seed;
  shared->changePoints = plan.changePoints;
  shared->expectedChoices = plan.expectedChoices;
  shared->wakeUpBudget = plan.wakeUpBudget;
  shared->preemptionBudget = plan.preemptionBudget;
  shared->sleepingCount = static_cast<uint32_t>(
      std::min<size_t>(plan.sleeping.size(), kExploreMaxThreads));
  std::copy_n(plan.sleeping.data(), shared->sleepingCount, shared->sleeping);
  shared->followCount = static_cast<uint32_t>(
      std::min<size_t>(plan.follow.size(), kExploreMaxFollow));
  std::copy_n(plan.follow.data(), shared->followCount, shared->follow);
  shared->timeoutSeconds = plan.timeoutSeconds;
  shared->maxSteps = plan.maxSteps;
  shared->memory = plan.memory;
  shared->races = plan.races;
  shared->pointSiteCount = static_cast<uint32_t>(
      std::min<size_t>(plan.pointSites.size(), kExploreMaxRaceSites));
  std::copy_n(plan.pointSites.begin(), shared->pointSiteCount,
              shared->pointSites);
  shared->failure = kFailNone;
  shared->choiceCount = 0;
  shared->currentThread = 0;
  shared->detail[0] = '\0';
  shared->runProcess = 0;
  shared->eventCount = 0;
  shared->pendingCount = 0;

  const char go = 'g';
  Run& result = last;
  if (write(request, &go, 1) != 1) {
    throw SetupError("the program's fork server ended unexpectedly");
  }
  UnseenWatch watch(*shared);
  for (;;) {
    pollfd ready{reply, POLLIN, 0};
    const int polled = poll(&ready, 1, kLookEveryMs);
    if (polled != 0) {
      if (polled < 0 && errno == EINTR) {
        continue;
      }
      break;
    }
    if (const std::optional<std::string> unseen = watch.look()) {
      kill(-shared->runProcess, SIGKILL);
      throw SetupError(*unseen);
    }
  }
  if (!readAll(reply, &result.waitStatus, sizeof result.waitStatus)) {
    throw SetupError("the program's fork server ended unexpectedly");
  }
  result.failure = static_cast<ExploreFailure>(shared->failure);
  shared->detail[sizeof shared->detail - 1] = '\0';
  result.detail = shared->detail;
  result.lastThread = shared->currentThread;
  const uint32_t count =
      std::min<uint32_t>(shared->choiceCount, kExploreMaxChoices);
  result.choices.assign(shared->choices, shared->choices + count);
  result.events.assign(shared->events,
                       shared->events + std::min<uint32_t>(shared->eventCount,
                                                           kExploreMaxEvents));
  result.pending.assign(
      shared->pending,
      shared->pending +
          std::min<uint32_t>(shared->pendingCount, kExploreMaxThreads));
  result.optionThreads.assign(
      shared->optionThreads,
      shared->optionThreads + std::min<uint32_t>(shared->optionThreadCount,
                                                 kExploreMaxOptionThreads));
  result.sleepBlocked = shared->sleepBlocked != 0;
  result.memory = static_cast<ExploreMemory>(shared->memoryUsed);
  result.raceSites.assign(
      shared->raceSites,
      shared->raceSites +
          std::min<uint32_t>(shared->raceSiteCount, kExploreMaxRaceSites));
  if (result.failure == kFailDataRace) {
    std::copy_n(shared->race, 2, result.race);
  } else {
    std::fill_n(result.race, 2, ExploreAccess{});
  }
  result.out = takeContent(outFd);
  result.err = takeContent(errFd);
  return result;
}

std::vector<ExploreEvent> Runner::events() const {
  const uint32_t count =
      std::min<uint32_t>(shared->eventCount, kExploreMaxEvents);
  return {shared->events, shared->events + count};
}

// A run is forked from the server with no address-space randomisation:
// what the server has mapped lies where the run had it.
std::string Runner::mappings() const {
  const int fd =
      open(("/proc/" + std::to_string(server) + "/maps").c_str(), O_RDONLY);
  if (fd < 0) {
    return {};
  }
  std::string text;
  char buffer[4096];
  for (ssize_t got = read(fd, buffer, sizeof buffer); got > 0;
       got = read(fd, buffer, sizeof buffer)) {
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

int Runner::check(const std::string& command, const std::string& input) {
  if (ftruncate(checkFd, 0) != 0 ||
      pwrite(checkFd, input.data(), input.size(), 0) !=
          static_cast<ssize_t>(input.size()) ||
      lseek(checkFd, 0, SEEK_SET) != 0) {
    throw SetupError(std::string("writing the check's input: ") +
                     std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, checkFd, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                   O_WRONLY, 0);
  std::string shell = "/bin/sh";
  std::string flag = "-c";
  std::string text = command;
  char* argv[] = {shell.data(), flag.data(), text.data(), nullptr};
  pid_t child = -1;
  const int result =
      posix_spawn(&child, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) {
    throw SetupError(std::string("cannot run /bin/sh: ") +
                     std::strerror(result));
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  return 128 + WTERMSIG(status);
}

}  // namespace explore
