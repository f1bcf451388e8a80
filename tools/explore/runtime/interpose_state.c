// Calls that change what a run's process keeps and its restore does not put
// back (signal dispositions, the working folder, limits, timers, ids, the
// process group): a run that makes one gets a fresh process for the next.
// The file mode mask the restore sets back itself.
// The runtime itself makes the system calls it needs directly.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <time.h>
#include <unistd.h>

#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "common/next_symbol.h"
#include "runtime.h"

// Marks a run's process as changed, then lets the call through. Most of the wrappers come from one
// macro, which finds the next definition of the symbol on first use through NEXT instead of the
// `real` table. Handler installation goes to signalsHandler and signalsAction instead. Calls that
// send a signal within the process do not mark it: they tell the signal emulation first and then
// really send. Outside a run touched() does nothing, so what the program sets up before its run is
// not counted as a change.
static void touched(void) {
  if (inRun()) {
    reuseTouched();
  }
}

// Declares a static `next` in the function where it stands, typed after the header's declaration,
// and fills it once. It can stand only once in a function and must come before `next` is used.
#define NEXT(name)                                        \
  static __typeof__(&(name)) next;                        \
  if (next == NULL) {                                     \
    veskNextSymbol(&next, #name, "vesk-explore runtime"); \
  }

// Parameters and arguments carry their own parentheses because they contain commas: chdir with
// (const char* path) and (path) ends in "return next (path)". touched() comes before the call, so
// the process counts as changed even if the call fails, and the errno that the call leaves is not
// disturbed.
#define KEPT_BY_THE_PROCESS(type, name, parameters, arguments) \
  type name parameters {                                       \
    NEXT(name)                                                 \
    touched();                                                 \
    return next arguments;                                     \
  }

// The handler is installed through signals.c, also before main.
#define INSTALLS_A_HANDLER(name, flags)                 \
  sighandler_t name(int number, sighandler_t handler) { \
    touched();                                          \
    return signalsHandler(number, handler, flags);      \
  }

// The flags give each name its meaning: SA_RESTART resumes interrupted system calls and keeps the
// handler, while sysv_signal's handler serves one signal, is then reset to the default, and runs
// with that signal unblocked.
INSTALLS_A_HANDLER(signal, SA_RESTART)
INSTALLS_A_HANDLER(sysv_signal, SA_RESETHAND | SA_NODEFER)
INSTALLS_A_HANDLER(bsd_signal, SA_RESTART)
KEPT_BY_THE_PROCESS(int, chdir, (const char* path), (path))
KEPT_BY_THE_PROCESS(int, fchdir, (int fd), (fd))
KEPT_BY_THE_PROCESS(int, chroot, (const char* path), (path))
KEPT_BY_THE_PROCESS(int, setrlimit,
                    (__rlimit_resource_t resource, const struct rlimit* limit),
                    (resource, limit))
KEPT_BY_THE_PROCESS(int, prlimit,
                    (pid_t process, __rlimit_resource_t resource,
                     const struct rlimit* limit, struct rlimit* old),
                    (process, resource, limit, old))
KEPT_BY_THE_PROCESS(int, setpriority,
                    (__priority_which_t which, id_t who, int priority),
                    (which, who, priority))
KEPT_BY_THE_PROCESS(int, nice, (int increment), (increment))
KEPT_BY_THE_PROCESS(int, sched_setscheduler,
                    (pid_t process, int policy,
                     const struct sched_param* parameters),
                    (process, policy, parameters))
KEPT_BY_THE_PROCESS(int, sched_setparam,
                    (pid_t process, const struct sched_param* parameters),
                    (process, parameters))
KEPT_BY_THE_PROCESS(int, sched_setaffinity,
                    (pid_t process, size_t size, const cpu_set_t* cpus),
                    (process, size, cpus))
KEPT_BY_THE_PROCESS(int, setitimer,
                    (__itimer_which_t which, const struct itimerval* value,
                     struct itimerval* old),
                    (which, value, old))
KEPT_BY_THE_PROCESS(int, timer_create,
                    (clockid_t clock, struct sigevent* event, timer_t* timer),
                    (clock, event, timer))
KEPT_BY_THE_PROCESS(unsigned, alarm, (unsigned seconds), (seconds))
KEPT_BY_THE_PROCESS(int, setpgid, (pid_t process, pid_t group),
                    (process, group))
KEPT_BY_THE_PROCESS(pid_t, setsid, (void), ())
KEPT_BY_THE_PROCESS(int, setuid, (uid_t user), (user))
KEPT_BY_THE_PROCESS(int, setgid, (gid_t group), (group))
KEPT_BY_THE_PROCESS(int, seteuid, (uid_t user), (user))
KEPT_BY_THE_PROCESS(int, setegid, (gid_t group), (group))
KEPT_BY_THE_PROCESS(int, setreuid, (uid_t actual, uid_t effective),
                    (actual, effective))
KEPT_BY_THE_PROCESS(int, setregid, (gid_t actual, gid_t effective),
                    (actual, effective))
KEPT_BY_THE_PROCESS(int, setresuid,
                    (uid_t actual, uid_t effective, uid_t saved),
                    (actual, effective, saved))
KEPT_BY_THE_PROCESS(int, setresgid,
                    (gid_t actual, gid_t effective, gid_t saved),
                    (actual, effective, saved))
KEPT_BY_THE_PROCESS(int, setgroups, (size_t count, const gid_t* groups),
                    (count, groups))
KEPT_BY_THE_PROCESS(int, unshare, (int flags), (flags))
KEPT_BY_THE_PROCESS(int, setns, (int fd, int type), (fd, type))
KEPT_BY_THE_PROCESS(int, personality, (unsigned long persona), (persona))

// Asking is no change.
int sigaction(int number, const struct sigaction* action,
              struct sigaction* old) {
  if (action != NULL) {
    touched();
  }
  // Goes to signals.c in and out of a run, for queries too, so no NEXT is needed here.
  return signalsAction(number, action, old);
}

int pthread_kill(pthread_t thread, int number) {
  NEXT(pthread_kill)
  if (inRun()) {
    ENTRY_SITE();
    // Told before the signal is sent: one that a thread sends to itself, if not blocked, arrives
    // before the real call returns, and a note made afterwards would be too late.
    signalsToThread(threadNamed(thread), number);
  }
  return next(thread, number);
}

int pthread_sigqueue(pthread_t thread, int number, const union sigval value) {
  NEXT(pthread_sigqueue)
  if (inRun()) {
    ENTRY_SITE();
    // Only the target and the number are noted; the value travels with the real call alone.
    signalsToThread(threadNamed(thread), number);
  }
  return next(thread, number, value);
}

int tgkill(pid_t process, pid_t thread, int number) {
  // The thread is given by its kernel id here, not as a pthread_t, hence threadWithTid below. A
  // signal for another process is sent without a note.
  NEXT(tgkill)
  if (inRun() && process == getpid()) {
    ENTRY_SITE();
    signalsToThread(threadWithTid(thread), number);
  }
  return next(process, thread, number);
}

int kill(pid_t process, int number) {
  NEXT(kill)
  if (inRun() && (process == 0 || process == getpid())) {
    // Process 0 stands for the caller's whole process group, which takes in this process, so it is
    // noted like the process's own id. No single thread is named: the signal is for the process.
    signalsToProcess(number);
  }
  return next(process, number);
}

int sigqueue(pid_t process, int number, const union sigval value) {
  NEXT(sigqueue)
  if (inRun() && (process == 0 || process == getpid())) {
    // As in kill, the emulation hears of the signal before it can arrive.
    signalsToProcess(number);
  }
  return next(process, number, value);
}

int sigaltstack(const stack_t* stack, stack_t* old) {
  NEXT(sigaltstack)
  if (stack != NULL) {
    touched();
  }
  return next(stack, old);
}

// Tells the prctl options that only read. One that is not listed counts as a change, so an option
// unknown here costs a fresh process at worst: PR_GET_NAME gives 1, PR_SET_NAME gives 0.
static int asks(int option) {
  static const int kQueries[] = {PR_GET_PDEATHSIG,    PR_GET_DUMPABLE,
                                 PR_GET_KEEPCAPS,     PR_GET_TIMING,
                                 PR_GET_NAME,         PR_GET_SECCOMP,
                                 PR_GET_TIMERSLACK,   PR_GET_CHILD_SUBREAPER,
                                 PR_GET_NO_NEW_PRIVS, PR_GET_TID_ADDRESS,
                                 PR_GET_THP_DISABLE};
  for (size_t index = 0; index < sizeof kQueries / sizeof kQueries[0];
       ++index) {
    if (kQueries[index] == option) {
      return 1;
    }
  }
  return 0;
}

int prctl(int option, ...) {
  NEXT(prctl)
  if (!asks(option)) {
    touched();
  }
  va_list rest;
  va_start(rest, option);
  // How many arguments follow depends on the option, so four, the most that prctl takes, are
  // gathered and passed on in order.
  unsigned long argument[4];
  for (int index = 0; index < 4; ++index) {
    argument[index] = va_arg(rest, unsigned long);
  }
  va_end(rest);
  return next(option, argument[0], argument[1], argument[2], argument[3]);
}
