// The process's start and end, and the calls that would take a run out of
// the runtime's sight.
#include <unistd.h>

#include <sys/mman.h>
#include <sys/syscall.h>

#include "common/next_symbol.h"
#include "runtime.h"

extern RUNTIME_HIDDEN pid_t runProcess;
RUNTIME_HIDDEN void serve(void);

static int (*programMain)(int, char**, char**);

// main's return and exit start exit's handlers, which end in the end of
// the process (reuseAtExit): the other threads go on meanwhile.
static void exitStarts(int status) {
  threadExitStarts();
  reuseExitCode(status);
}

static int exploredMain(int argc, char** argv, char** envp) {
  serve();
  const int status = programMain(argc, argv, envp);
  callSite = 0;
  exitStarts(status);
  return status;
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
int __libc_start_main(int (*main)(int, char**, char**), int argc, char** argv,
                      void (*init)(void), void (*fini)(void),
                      void (*rtldFini)(void), void* stackEnd) {
  if (active) {
    programMain = main;
    main = exploredMain;
    reuseNoteInherited();
  }
  return real.libcStartMain(main, argc, argv, init, fini, rtldFini, stackEnd);
}

void exit(int status) {
  ENTRY_SITE();
  exitStarts(status);
  real.exit(status);
  __builtin_unreachable();
}

void quick_exit(int status) {
  ENTRY_SITE();
  exitStarts(status);
  real.quickExit(status);
  __builtin_unreachable();
}

// The program's _exit ends the process as a step. The runtime's own, at a
// failure it found or once the run is over, goes straight on.
void _exit(int status) {
  int code = 0;
  if (inRun() && !schedulerEnding(&code) && shared->failure == kFailNone) {
    threadProcessEnds();
    reuseEnd(status);
  }
  for (;;) {
    real.syscall(SYS_exit_group, status);
  }
}

void _Exit(int status) __attribute__((alias("_exit")));

void pthread_exit(void* result) {
  if (inRun() && self() == 0) {
    threadEnd();
  }
  real.threadExit(result);
  __builtin_unreachable();
}

// A child forked in a run has only the thread that forked: it runs with
// the runtime switched off, as the program it is.
pid_t fork(void) {
  const pid_t child = real.fork();
  if (child == 0) {
    exploring = 0;
  } else if (inRun()) {
    reuseTouched();
  }
  return child;
}

// A run that replaces itself by another program (a wrapper such as env)
// would leave that program unexplored. Its children may exec freely.
static void refuseExec(const char* path) {
  if (exploring && getpid() == runProcess) {
    fail(kFailExec, "%s", path);
  }
}

int execve(const char* path, char* const argv[], char* const envp[]) {
  refuseExec(path);
  return real.execve(path, argv, envp);
}

int execv(const char* path, char* const argv[]) {
  refuseExec(path);
  return real.execv(path, argv);
}

int execvp(const char* file, char* const argv[]) {
  refuseExec(file);
  return real.execvp(file, argv);
}

int execvpe(const char* file, char* const argv[], char* const envp[]) {
  refuseExec(file);
  return real.execvpe(file, argv, envp);
}

// Changes of the mappings that their total size may not show. They may be
// called while `real` is being found (by an allocator that dlsym calls):
// each then finds its own.
void* mmap(void* address, size_t length, int protection, int flags, int fd,
           off_t offset) {
  if ((flags & MAP_FIXED) != 0) {
    reuseAreasTouched();
  }
  if (real.mmap == NULL) {
    veskNextSymbol(&real.mmap, "mmap", "vesk-explore runtime");
  }
  return real.mmap(address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd,
             off_t offset) __attribute__((alias("mmap")));

int munmap(void* address, size_t length) {
  reuseAreasTouched();
  if (real.munmap == NULL) {
    veskNextSymbol(&real.munmap, "munmap", "vesk-explore runtime");
  }
  return real.munmap(address, length);
}

int mprotect(void* address, size_t length, int protection) {
  reuseAreasTouched();
  if (real.mprotect == NULL) {
    veskNextSymbol(&real.mprotect, "mprotect", "vesk-explore runtime");
  }
  return real.mprotect(address, length, protection);
}

void* mremap(void* address, size_t length, size_t newLength, int flags, ...) {
  reuseAreasTouched();
  va_list rest;
  va_start(rest, flags);
  void* newAddress = va_arg(rest, void*);
  va_end(rest);
  if (real.mremap == NULL) {
    veskNextSymbol(&real.mremap, "mremap", "vesk-explore runtime");
  }
  return real.mremap(address, length, newLength, flags, newAddress);
}
