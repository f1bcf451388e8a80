/*
 * Starts the program once as a server process with a runtime preloaded, then asks it for one run
 * at a time and gathers what each run left behind. Two pipes carry control: one byte requests a
 * run and a wait status answers it. The plan and the run's tables go through a shared mapping, the
 * output through memory files. The constructor waits until the server is ready; run() fills the
 * mapping before it writes the request, then watches for the answer, the server's end and the
 * deadline. finish() and the destructor both end the server through stopServer().
 */
#include "Runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "Options.h"
#include "Unseen.h"

extern char** environ;

namespace explore {

namespace {

// The descriptor is close-on-exec: the server gets these files only under the fixed numbers that
// the constructor's dup2 calls make, as a duplicate does not inherit that flag.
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
    // pread takes its own position and leaves the shared offset alone. A short read goes on from
    // `done`; an error or an early end keeps what was read so far.
    const ssize_t got = pread(fd, &content[done], content.size() - done,
                              static_cast<off_t>(done));
    if (got <= 0) {
      break;
    }
    done += static_cast<size_t>(got);
  }
  content.resize(done);
  // Truncating alone would leave the shared offset where the last writer stopped. After 100 bytes
  // of output, a next run that writes 5 would put them at 100 to 104, behind 100 zero bytes.
  if (status.st_size != 0 &&
      (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)) {
    throw SetupError(std::string("emptying the output: ") +
                     std::strerror(errno));
  }
  return content;
}

// A pipe may hand over fewer bytes than asked, so this reads on until `size` is reached. False
// means an error or the end of the pipe before that; the buffer may then be partly filled.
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
// Past the timeout, the time the run's watchdog and the server have to
// answer before the driver ends the run itself.
constexpr auto kGrace = std::chrono::milliseconds(500);

const char kAnswerLost[] =
    "a run's answer did not reach vesk-explore: the program replaced "
    "descriptor 241, the runtime's answers, by a call the runtime does not "
    "see";

// A descriptor that is readable once `process` has ended.
int processWatch(pid_t process) {
  // Called through syscall(), so a failure gives -1 with errno set, as a library wrapper would.
  return static_cast<int>(syscall(SYS_pidfd_open, process, 0));
}

// Whether `fd` is readable (or at its end) within `ms` milliseconds.
bool readable(int fd, int ms) {
  // With `ms` 0 this looks without waiting. A closed far end also counts, since poll reports a
  // hang-up without being asked: callers learn from the read that follows whether there is data.
  // An interrupted wait starts again with the full `ms`.
  pollfd ready{fd, POLLIN, 0};
  int polled = 0;
  while ((polled = poll(&ready, 1, ms)) < 0 && errno == EINTR) {
  }
  return polled > 0;
}

std::string endText(int status) {
  if (WIFSIGNALED(status)) {
    // sigabbrev_np gives the name without its prefix, "KILL" for 9, and null for a number it has
    // no name for, such as a real-time signal; the number is printed then.
    const char* name = sigabbrev_np(WTERMSIG(status));
    return name != nullptr
               ? std::string("killed by SIG") + name
               : "killed by signal " + std::to_string(WTERMSIG(status));
  }
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// The server has taken the request written to `request` and waits for the
// next: it has answered for the run, if it was to. Looked at in this order,
// the read it waits in is a later one than the read that took the request.
bool waitsForRequest(pid_t server, int request) {
  int pending = 0;
  // FIONREAD counts the bytes still in the pipe, whichever end is asked. A byte left there means
  // that the server has not taken the request yet.
  if (ioctl(request, FIONREAD, &pending) != 0 || pending != 0) {
    return false;
  }
  const std::string path = "/proc/" + std::to_string(server) + "/syscall";
  char text[64] = {};
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  long number = -1;
  unsigned long first = 0;
  // The file shows the number of the system call the process is blocked in, then its arguments in
  // hexadecimal. For a process that is running it holds a word instead, so sscanf matches nothing
  // and the answer is false.
  return got > 0 && std::sscanf(text, "%ld %lx", &number, &first) == 2 &&
         number == SYS_read && first == kExploreFdRequest;
}

bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

Runner::Runner(const Program& program)
    : timeoutSeconds(program.timeoutSeconds) {
  sharedFd = memoryFile("vesk-explore-shared");
  outFd = memoryFile("vesk-explore-out");
  errFd = memoryFile("vesk-explore-err");
  checkFd = memoryFile("vesk-explore-check");
  // A new memory file is empty: it needs its full size before the mapping is touched, or an access
  // would raise SIGBUS. The bytes added read as zero.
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
  // Close-on-exec keeps the driver's ends out of the program. If the server kept a write end of
  // the request pipe, closing `request` in stopServer() would not give it an end of file.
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
  // The inherited LD_PRELOAD and runtime variable are dropped too, as both are added again below
  // with this job's own values.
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
  // The program's functions are then bound at start rather than at their first call. The runtime's
  // variable gets one value when LD_BIND_NOW is added here and another when the user had set it
  // already, so the two cases can be told apart.
  if (std::getenv("LD_BIND_NOW") == nullptr) {
    environment.emplace_back("LD_BIND_NOW=1");
    environment.emplace_back(VESK_EXPLORE_ENV "=" VESK_EXPLORE_BIND_NOW);
  } else {
    environment.emplace_back(VESK_EXPLORE_ENV "=240-244");
  }
  // The pointers lead into the strings of `environment`, which must not change from here to
  // execve. The same holds for `argv` and `arguments`; both lists end with a null pointer, as
  // execve demands.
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

  // The lists are built before the fork, so that the child has only system calls left to make
  // before it becomes the program.
  server = fork();
  if (server < 0) {
    throw SetupError(std::string("fork: ") + std::strerror(errno));
  }
  if (server == 0) {
    // Standard output and the runtime's output descriptor become duplicates of one open file, and
    // so do the two for errors. A duplicate that fails, also because /dev/null did not open, ends
    // the child with 127, which the driver sees below as a server that did not reach main.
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
    // The personality outlives execve and is inherited by fork. It has to be set before this call,
    // which lays out the address space.
    execve(program.path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // Without the driver's own copy of the reply pipe's write end, the death of the server shows up
  // as the end of the pipe. With it kept open, the wait below would last the whole timeout.
  close(requestPipe[0]);
  close(replyPipe[1]);
  if (devNull >= 0) {
    close(devNull);
  }
  serverWatch = processWatch(server);
  if (serverWatch < 0) {
    // stopServer() makes system calls that may change errno, so the cause is saved first. It must
    // be called here because a constructor that throws does not run the destructor.
    const int error = errno;
    stopServer(0);
    throw SetupError(std::string("pidfd_open: ") + std::strerror(error));
  }
  // True for a ready byte and also for a closed pipe; the read that follows tells them apart.
  // `ready` stays 0 when no byte came, which leads to the last message below.
  if (!readable(reply, timeoutMs())) {
    stopServer(0);
    throw SetupError(program.arguments[0] + " did not reach main within " +
                     std::to_string(timeoutSeconds) + " s (--timeout)");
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
                     "linked, set-user-ID, it ended before main, or it "
                     "closed the runtime's descriptors 240 to 244 before "
                     "main)");
  }
  // What the program wrote before main is no run's.
  takeContent(outFd);
  takeContent(errFd);
}

Runner::~Runner() {
  // Comes before the unmapping, because stopServer() may have to read the run's process id from
  // `shared`. It also closes `request`, which is why the list below leaves that one out.
  stopServer(timeoutMs());
  for (const int fd : {reply, sharedFd, outFd, errFd, checkFd, serverWatch}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  if (shared != nullptr) {
    munmap(shared, sizeof(ExploreShared));
  }
}

const Run& Runner::run(const Plan& plan) {
  // A forced schedule that is cut would name another run, so one that is too long is refused. The
  // sleeping threads, the threads to follow and the race sites are cut to their tables' sizes
  // instead.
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
  shared->unseenCode = plan.unseenCode;
  shared->model = plan.model;
  shared->pointSiteCount = static_cast<uint32_t>(
      std::min<size_t>(plan.pointSites.size(), kExploreMaxRaceSites));
  std::copy_n(plan.pointSites.begin(), shared->pointSiteCount,
              shared->pointSites);
  // The outcome fields of the run before are cleared ahead of the request, as the mapping is the
  // same for all runs. Once the byte is written the run may use the mapping, so the plan has to be
  // complete by then.
  shared->failure = kFailNone;
  shared->choiceCount = 0;
  shared->currentThread = 0;
  shared->detail[0] = '\0';
  shared->warningCount = 0;
  shared->runProcess = 0;
  shared->eventCount = 0;
  shared->readCount = 0;
  shared->pendingCount = 0;
  shared->debugging = plan.debugging ? 1 : 0;
  shared->debugStep = plan.debugStep;
  shared->debugWaiting = 0;
  shared->debugAttached = 0;

  const char go = 'g';
  // `last` is filled again for each run. These two flags are reset here because the loop below
  // reads them before the answer comes.
  Run& result = last;
  result.timedOut = false;
  result.debugged = false;
  // A request that cannot be written usually means that the server has ended. serverEnded() gives
  // it the timeout to be seen doing so, since serverGone() needs its status for the message.
  if (write(request, &go, 1) != 1) {
    if (serverEnded(timeoutMs())) {
      serverGone();
    }
    throw SetupError("the program's server process takes no more requests");
  }
  UnseenWatch watch(*shared);
  // With a timeout of 20 s the driver steps in after 20.5 s, which leaves the run's watchdog the
  // first chance to end the run.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::seconds(timeoutSeconds) + kGrace;
  // The answer is looked for first in each round, so a run that ends within 200 ms meets none of
  // the checks below. Each of them either throws, starts gdb or leads to another wait.
  for (;;) {
    if (readable(reply, kLookEveryMs)) {
      break;
    }
    if (serverEnded(0)) {
      serverGone();
    }
    // `debugged` lets gdb start once in a run, even if `debugWaiting` stays set. The acquire load
    // keeps later reads of the mapping, such as that of `runProcess` in debug(), from moving ahead
    // of it.
    if (!plan.debugger.empty() && !result.debugged &&
        __atomic_load_n(&shared->debugWaiting, __ATOMIC_ACQUIRE) != 0) {
      result.debugged = true;
      debug(plan.debugger);
      // The user took their time: the run has its own from here on.
      deadline = std::chrono::steady_clock::now() +
                 std::chrono::seconds(timeoutSeconds) + kGrace;
      continue;
    }
    // The answer may have come after the wait at the top of the round. The server answers before
    // it waits again, so a second look at the pipe, made after seeing it wait, finds such an
    // answer.
    if (waitsForRequest(server, request) && !readable(reply, 0)) {
      killRun();
      throw SetupError(kAnswerLost);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // The run's watchdog did not end it (the program set its own alarm):
      // the run timed out all the same.
      if (result.timedOut) {
        stopServer(0);
        throw SetupError(
            "the program's server process did not answer for a run within " +
            std::to_string(timeoutSeconds) + " s (--timeout)");
      }
      // The loop goes on after the kill, because the server still has to reap the run and send its
      // status. It gets 500 ms more for that.
      killRun();
      result.timedOut = true;
      deadline = std::chrono::steady_clock::now() + kGrace;
    }
    // The look at the run returns a text only when the run has to be given up; the text becomes
    // the error.
    if (const std::optional<std::string> unseen = watch.look()) {
      killRun();
      throw SetupError(*unseen);
    }
  }
  // The answer is the raw status as waitpid gives it, in the bytes of an int. No byte order
  // matters, since both ends are on the same machine.
  if (!readAll(reply, &result.waitStatus, sizeof result.waitStatus)) {
    if (serverEnded(timeoutMs())) {
      serverGone();
    }
    throw SetupError("the program's server process closed its answers");
  }
  // An answer does not count if the server has ended along with it: its end is reported instead of
  // the run.
  if (serverEnded(0)) {
    serverGone();
  }
  result.failure = static_cast<ExploreFailure>(shared->failure);
  // The last byte is set to zero so that the conversion to a string stops inside the array,
  // whatever the run wrote there.
  shared->detail[sizeof shared->detail - 1] = '\0';
  result.detail = shared->detail;
  result.lastThread = shared->currentThread;
  // Counts that come from the mapping are cut to the size of their tables, here and below, so that
  // a count beyond the table cannot make a copy read past its end. assign() reuses the memory the
  // vectors have from earlier runs.
  const uint32_t count =
      std::min<uint32_t>(shared->choiceCount, kExploreMaxChoices);
  result.choices.assign(shared->choices, shared->choices + count);
  result.events.assign(shared->events,
                       shared->events + std::min<uint32_t>(shared->eventCount,
                                                           kExploreMaxEvents));
  result.reads.assign(
      shared->reads,
      shared->reads + std::min<uint32_t>(shared->readCount, kExploreMaxEvents));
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
  // `last` still holds the race of an earlier run, so a run that failed otherwise, or not at all,
  // gets empty entries.
  if (result.failure == kFailDataRace) {
    std::copy_n(shared->race, 2, result.race);
    result.raceBlock = shared->raceBlock;
  } else {
    std::fill_n(result.race, 2, ExploreAccess{});
    result.raceBlock = ExploreBlock{};
  }
  result.reports.assign(
      shared->reports,
      shared->reports +
          std::min<uint32_t>(shared->reportCount, kExploreMaxReports));
  result.warnings.assign(
      shared->warnings,
      shared->warnings +
          std::min<uint32_t>(shared->warningCount, kExploreMaxWarnings));
  // Taken after the answer, and emptied so that the next run's output starts at the beginning.
  result.out = takeContent(outFd);
  result.err = takeContent(errFd);
  return result;
}

std::vector<ExploreEvent> Runner::events() const {
  // Reads the mapping and not `last`, so it also gives the steps of a run that run() started and
  // then threw for. The next call of run() sets the count back to zero.
  const uint32_t count =
      std::min<uint32_t>(shared->eventCount, kExploreMaxEvents);
  return {shared->events, shared->events + count};
}

// A run is forked from the server with no address-space randomisation:
// what the server has mapped lies where the run had it.
std::string Runner::mappings() const {
  // Once the server has been reaped `server` is -1, no such folder exists, and the result is
  // empty.
  const int fd =
      open(("/proc/" + std::to_string(server) + "/maps").c_str(), O_RDONLY);
  if (fd < 0) {
    return {};
  }
  std::string text;
  char buffer[4096];
  // The kernel writes this file's text as it is read and reports no size for it, hence the reading
  // in pieces up to the end.
  for (ssize_t got = read(fd, buffer, sizeof buffer); got > 0;
       got = read(fd, buffer, sizeof buffer)) {
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

int Runner::check(const std::string& command, const std::string& input) {
  // The same file serves each check. Emptying it first keeps the tail of a longer earlier input
  // out, and the lseek is needed because the command shares the offset: the check before left it
  // where its reading stopped.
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
  // A process group of its own: what it starts is killed with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 stands for a new group whose number is the child's own process id, which is what
  // kill(-child) below relies on.
  posix_spawnattr_setpgroup(&attributes, 0);
  std::string shell = "/bin/sh";
  std::string flag = "-c";
  std::string text = command;
  char* argv[] = {shell.data(), flag.data(), text.data(), nullptr};
  pid_t child = -1;
  const int result =
      posix_spawn(&child, "/bin/sh", &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    throw SetupError(std::string("cannot run /bin/sh: ") +
                     std::strerror(result));
  }
  const int watch = processWatch(child);
  const bool ended = watch >= 0 && readable(watch, timeoutMs());
  if (watch >= 0) {
    close(watch);
  }
  if (!ended) {
    // Comes before waitpid: until the child is reaped its process id cannot be given to another
    // process, so the signal reaches the right group.
    kill(-child, SIGKILL);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) {
    throw SetupError("the check did not end within " +
                     std::to_string(timeoutSeconds) +
                     " s (--timeout): " + command);
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  // The way shells report a death by signal: a command ended by SIGSEGV, 11, gives 139.
  return 128 + WTERMSIG(status);
}

void Runner::finish() {
  // Closing the requests is what tells the server to end. `serverStatus` is set by then, also when
  // an earlier call had already seen the end.
  if (!stopServer(timeoutMs())) {
    throw SetupError("the program's server process did not end within " +
                     std::to_string(timeoutSeconds) +
                     " s of the last run (--timeout)");
  }
  if (!WIFEXITED(serverStatus) || WEXITSTATUS(serverStatus) != 0) {
    serverGone();
  }
}

int Runner::timeoutMs() const {
  return static_cast<int>(timeoutSeconds * 1000);
}

bool Runner::serverEnded(int ms) {
  if (server <= 0) {
    return true;
  }
  // The pidfd allows a wait with a time limit, which waitpid does not offer. Once it is readable,
  // waitpid returns at once.
  if (!readable(serverWatch, ms)) {
    return false;
  }
  int status = 0;
  while (waitpid(server, &status, 0) < 0 && errno == EINTR) {
  }
  serverStatus = status;
  // The reaped process id may be used again by the system, so -1 keeps later calls from waiting
  // for it or signalling it. Those calls get true from the first test.
  server = -1;
  return true;
}

void Runner::serverGone() {
  // A run can outlive the server that forked it, so it is ended before the throw.
  killRun();
  throw SetupError(
      "the program's server process, the parent of its runs, ended (" +
      endText(serverStatus) + ")");
}

void Runner::debug(const std::vector<std::string>& arguments) {
  // Needs at least one word, the debugger's path, which run() checks. For process 4242 the command
  // is that path, then -q -p 4242, then the user's remaining words.
  std::vector<std::string> words = {arguments[0], "-q", "-p",
                                    std::to_string(shared->runProcess)};
  words.insert(words.end(), arguments.begin() + 1, arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  // gdb's own process group, in the terminal's foreground when
  // vesk-explore has it: an interrupt typed there reaches gdb alone, not
  // vesk-explore or the server.
  const bool terminal =
      isatty(STDIN_FILENO) != 0 && tcgetpgrp(STDIN_FILENO) == getpgrp();
  std::fputs(
      "vesk-explore: gdb attaches to the run and stops it, in the frame of "
      "the program's call when the stop lies in the runtime (bt shows the "
      "runtime's frames below it); the schedule holds while you step, "
      "continue or switch threads, and the run goes on to its end once gdb "
      "detaches\n",
      stderr);
  // Flushed before the fork, so that the notice stands ahead of gdb's output.
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    killRun();
    throw SetupError(std::string("fork: ") + std::strerror(errno));
  }
  if (child == 0) {
    // Made in the child and again in the parent, as either may run first: the group exists before
    // the child takes the terminal and before the parent goes on.
    setpgid(0, 0);
    if (terminal) {
      // A process outside the foreground group that calls tcsetpgrp is stopped by SIGTTOU unless
      // it ignores the signal. The default is put back before execv because an ignored signal
      // would stay ignored in gdb.
      signal(SIGTTOU, SIG_IGN);
      tcsetpgrp(STDIN_FILENO, getpid());
      signal(SIGTTOU, SIG_DFL);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  setpgid(child, child);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (terminal) {
    // gdb's group held the foreground, so vesk-explore is now in the background itself and needs
    // the same precaution to take the terminal back.
    void (*before)(int) = signal(SIGTTOU, SIG_IGN);
    tcsetpgrp(STDIN_FILENO, getpgrp());
    signal(SIGTTOU, before);
  }
  // run() cleared this flag before the request. Still zero, it covers a debugger that could not be
  // executed, with status 127, as well as one that failed to attach.
  if (shared->debugAttached == 0) {
    killRun();
    throw SetupError("gdb ended (" + endText(status) +
                     ") without attaching to the run");
  }
}

void Runner::killRun() const {
  const int32_t process = shared->runProcess;
  // `runProcess` is 0 until the run has set it, and kill with 0 would hit vesk-explore's own
  // process group. The negative number addresses the whole group that the run leads.
  if (process > 0) {
    kill(-process, SIGKILL);
  }
}

bool Runner::stopServer(int ms) {
  // The end of the request pipe asks the server to end. Setting -1 allows a second call, as when
  // the destructor follows finish().
  if (request >= 0) {
    close(request);
    request = -1;
  }
  // Without a pidfd there is no wait with a limit, so the server is killed at once.
  if (server <= 0 || (serverWatch >= 0 && serverEnded(ms))) {
    return true;
  }
  // The server goes first, so that it does not start another run once the present one is killed.
  kill(server, SIGKILL);
  killRun();
  while (waitpid(server, &serverStatus, 0) < 0 && errno == EINTR) {
  }
  server = -1;
  return false;
}

}  // namespace explore
