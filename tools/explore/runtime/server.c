#include <dirent.h>
#include <errno.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "runtime.h"

pid_t runProcess;

static void startRun(void) {
  // Children the run forks are its process group: whatever of them is left
  // when the run ends goes with it.
  real.syscall(SYS_setpgid, 0, 0);
  real.syscall(SYS_alarm, shared->timeoutSeconds);
  // The turn passes from thread to thread many times a run: kept to the
  // processor the run started on, each hand-over is a plain switch, not a
  // cross-processor wake-up.
  const int cpu = sched_getcpu();
  if (cpu >= 0) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(cpu, &cpus);
    real.syscall(SYS_sched_setaffinity, 0, sizeof cpus, &cpus);
  }
  shared->failure = kFailNone;
  shared->choiceCount = 0;
  shared->eventCount = 0;
  shared->optionThreadCount = 0;
  shared->sleepBlocked = 0;
  shared->currentThread = 0;
  shared->detail[0] = '\0';
  runProcess = getpid();
  shared->runProcess = runProcess;
  if (shared->maxSteps == 0) {
    shared->maxSteps = kDefaultStepLimit;
  }
  clockStart();
  schedulerStart();
  shared->tids[0] = runProcess;
  memoryStart();
  exploring = 1;
  reuseRefuseUnrestored();
  // As a process that has just started main sees it, whatever the server's
  // or the restore's calls left in it.
  errno = 0;
}

// Threads started before main (by a static constructor) would not be in
// the runs, which are forked at main.
static int threadsOfServer(void) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == NULL) {
    return 1;
  }
  int count = 0;
  for (const struct dirent* entry = readdir(tasks); entry != NULL;
       entry = readdir(tasks)) {
    count += entry->d_name[0] != '.';
  }
  closedir(tasks);
  return count;
}

void serve(void) {
  shared = mmap(NULL, sizeof *shared, PROT_READ | PROT_WRITE, MAP_SHARED,
                kExploreFdShared, 0);
  if (shared == MAP_FAILED) {
    _exit(127);
  }
  const char* value = getenv(VESK_EXPLORE_ENV);
  if (value != NULL && strcmp(value, VESK_EXPLORE_BIND_NOW) == 0) {
    unsetenv("LD_BIND_NOW");
  }
  unsetenv(VESK_EXPLORE_ENV);
  unsetenv("LD_PRELOAD");
  const char ready = threadsOfServer() == 1 ? 'r' : 't';
  // Only one thread runs at a time: one arena serves them all, and a
  // run's threads do not each map one of their own.
  mallopt(M_ARENA_MAX, 1);
  schedulerPrepare();
  threadStacksPrepare();
  tablesPrepare();
  if (real.write(kExploreFdReply, &ready, 1) != 1 || ready != 'r') {
    _exit(127);
  }
  // What the program did to them before main, the runs start without.
  dup2(kExploreFdOut, STDOUT_FILENO);
  dup2(kExploreFdErr, STDERR_FILENO);
  reusePrepare();
  for (;;) {
    // A run process is forked for a run asked for; it then serves runs
    // until one ends in a way it cannot be restored from.
    char request = 0;
    if (read(kExploreFdRequest, &request, 1) != 1) {
      _exit(0);
    }
    shared->runActive = 1;
    reuseNewProcess();
    const pid_t child = fork();
    if (child == 0) {
      // A process restored between runs reads the next request itself.
      close_range(shared->freshProcesses ? kExploreFdRequest : kExploreFdShared,
                  kExploreFdErr, 0);
      if (!shared->freshProcesses && reuseStart() &&
          read(kExploreFdRequest, &request, 1) != 1) {
        shared->requestsEnded = 1;
        _exit(0);
      }
      shared->runActive = 1;
      startRun();
      return;
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
      _exit(127);
    }
    kill(-child, SIGKILL);
    if (shared->requestsEnded) {
      _exit(0);
    }
    if (shared->runActive &&
        real.write(kExploreFdReply, &status, sizeof status) !=
            (ssize_t)sizeof status) {
      _exit(127);
    }
  }
}
