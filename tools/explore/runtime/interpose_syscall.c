// The raw system calls a run makes: futexes and signals sent are followed,
// a raw clone is refused, everything else goes to the kernel.
#include <stdint.h>
#include <string.h>

#include <sys/syscall.h>

#include "runtime.h"

// Stands in for the C library's syscall() and clone(), sorting what the program asks for before
// the kernel sees it. Outside a run, both hand their arguments to the real functions. Within one,
// a futex call is answered by futexCall() and a clone ends in refuseClone(), while signals and
// process exit are noted first and then still made by the real call at the end.
__attribute__((noreturn)) static void refuseClone(void) {
  fail(kFailUnseen,
       "thread %d makes a raw clone, which vesk-explore cannot follow", self());
}

// Copies the bits unchanged, which relies on long being as wide as a pointer.
static void* pointerIn(long argument) {
  void* pointer = NULL;
  memcpy(&pointer, &argument, sizeof pointer);
  return pointer;
}

// Raw system calls that leave nothing in the process a restore does not
// put back; any other makes the next run start in a fresh process.
static int keepsNothing(long number) {
  static const long kCalls[] = {
      SYS_read,          SYS_write,           SYS_pread64,
      SYS_pwrite64,      SYS_readv,           SYS_writev,
      SYS_getpid,        SYS_gettid,          SYS_getppid,
      SYS_getuid,        SYS_geteuid,         SYS_getgid,
      SYS_getegid,       SYS_getrandom,       SYS_getcpu,
      SYS_clock_gettime, SYS_clock_getres,    SYS_gettimeofday,
      SYS_time,          SYS_sched_yield,     SYS_sched_getaffinity,
      SYS_nanosleep,     SYS_clock_nanosleep, SYS_membarrier,
      SYS_getrusage,     SYS_sysinfo,         SYS_uname};
  for (size_t index = 0; index < sizeof kCalls / sizeof kCalls[0]; ++index) {
    if (kCalls[index] == number) {
      return 1;
    }
  }
  return 0;
}

long syscall(long number, ...) {
  va_list arguments;
  va_start(arguments, number);
  long argument[6];
  // How many arguments a number takes is not known here, so six are read, the most a Linux system
  // call has; the kernel ignores the surplus.
  for (int index = 0; index < 6; ++index) {
    argument[index] = va_arg(arguments, long);
  }
  va_end(arguments);
  if (inRun()) {
    ENTRY_SITE();
    if (number == SYS_futex) {
      return futexCall(pointerIn(argument[0]), (int)argument[1],
                       (uint32_t)argument[2], pointerIn(argument[3]),
                       (uint32_t)argument[5]);
    }
    if (number == SYS_clone || number == SYS_clone3) {
      refuseClone();
    }
    if (number == SYS_futex_waitv) {
      fail(kFailUnseen,
           "thread %d calls futex_waitv, which vesk-explore cannot follow",
           self());
    }
    if (number == SYS_tgkill && argument[0] == getpid()) {
      signalsToThread(threadWithTid((pid_t)argument[1]), (int)argument[2]);
    }
    if (number == SYS_tkill) {
      signalsToThread(threadWithTid((pid_t)argument[0]), (int)argument[1]);
    }
    // To kill, process 0 means the caller's whole process group, this process included.
    if (number == SYS_kill && (argument[0] == 0 || argument[0] == getpid())) {
      signalsToProcess((int)argument[1]);
    }
    // The kernel does not return from this call, so the bookkeeping has to come before it.
    if (number == SYS_exit_group) {
      threadProcessEnds();
      reuseEnd((int)argument[0]);
    }
    // SYS_kill and SYS_close, for example, are not listed, so they count as touching the process.
    if (!keepsNothing(number)) {
      reuseTouched();
    }
  }
  // Applies outside a run too; channelForget() follows the call, whether or not it succeeded.
  if (number == SYS_close || number == SYS_close_range || number == SYS_dup2 ||
      number == SYS_dup3) {
    const long result =
        real.syscall(number, argument[0], argument[1], argument[2], argument[3],
                     argument[4], argument[5]);
    channelForget();
    return result;
  }
  return real.syscall(number, argument[0], argument[1], argument[2],
                      argument[3], argument[4], argument[5]);
}

int clone(int (*function)(void*), void* stack, int flags, void* argument, ...) {
  if (inRun()) {
    refuseClone();
  }
  // Which of these three count depends on flags; all are passed on regardless.
  va_list rest;
  va_start(rest, argument);
  pid_t* parentTid = va_arg(rest, pid_t*);
  void* tls = va_arg(rest, void*);
  pid_t* childTid = va_arg(rest, pid_t*);
  va_end(rest);
  return real.clone(function, stack, flags, argument, parentTid, tls, childTid);
}
