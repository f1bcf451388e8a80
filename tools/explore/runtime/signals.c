#include <pthread.h>
#include <signal.h>

#include "common/next_symbol.h"
#include "runtime.h"

typedef int (*Sigaction)(int, const struct sigaction*, struct sigaction*);

// The actions the program installed in the run for the signals whose
// handler the kernel calls through `trampoline`.
static struct sigaction programs[NSIG];
static unsigned char wrapped[NSIG];

static Sigaction realSigaction(void) {
  static Sigaction next;
  if (next == NULL) {
    veskNextSymbol(&next, "sigaction", "vesk-explore runtime");
  }
  return next;
}

// What a thread's handler for a signal is ordered after: the sends of
// the signal to the thread.
static char keys[kExploreMaxThreads][NSIG];

const void* signalsKey(int thread, int number) { return &keys[thread][number]; }

static void trampoline(int number, siginfo_t* info, void* context) {
  const struct sigaction action = programs[number];
  // The kernel has put back the default action.
  if ((action.sa_flags & SA_RESETHAND) != 0) {
    programs[number] = (struct sigaction){.sa_handler = SIG_DFL};
  }
  if (inRun() && shared->currentThread == (uint32_t)self()) {
    memorySignalHandled(number);
  }
  if ((action.sa_flags & SA_SIGINFO) != 0) {
    action.sa_sigaction(number, info, context);
  } else {
    action.sa_handler(number);
  }
}

static int isHandler(const struct sigaction* action) {
  return action->sa_handler != SIG_DFL && action->sa_handler != SIG_IGN;
}

int signalsAction(int number, const struct sigaction* action,
                  struct sigaction* old) {
  const Sigaction next = realSigaction();
  if (number <= 0 || number >= NSIG) {
    return next(number, action, old);
  }
  struct sigaction installed;
  const struct sigaction* passed = action;
  if (action != NULL && isHandler(action)) {
    installed = *action;
    installed.sa_flags |= SA_SIGINFO;
    installed.sa_sigaction = trampoline;
    passed = &installed;
  }
  struct sigaction kernel;
  if (next(number, passed, &kernel) != 0) {
    return -1;
  }
  const struct sigaction program = programs[number];
  const int was = wrapped[number];
  if (action != NULL) {
    programs[number] = *action;
    wrapped[number] = passed == &installed;
    memorySignalInstalled(number);
  }
  if (old != NULL) {
    *old = was ? program : kernel;
  }
  return 0;
}

sighandler_t signalsHandler(int number, sighandler_t handler, int flags) {
  struct sigaction action = {.sa_handler = handler, .sa_flags = flags};
  sigemptyset(&action.sa_mask);
  if ((flags & SA_NODEFER) == 0 && number > 0 && number < NSIG) {
    sigaddset(&action.sa_mask, number);
  }
  struct sigaction old;
  return signalsAction(number, &action, &old) == 0 ? old.sa_handler : SIG_ERR;
}

void signalsHold(sigset_t* kept) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, kept);
}

void signalsLetGo(const sigset_t* kept) {
  pthread_sigmask(SIG_SETMASK, kept, NULL);
}

static int handled(int number) {
  return number > 0 && number < NSIG && wrapped[number] &&
         isHandler(&programs[number]);
}

static int toRun(int target, int number) {
  if (target < 0 || target == self() || threads[target].finished ||
      !handled(number)) {
    return 0;
  }
  if (sigismember(&threads[target].mask, number)) {
    fail(kFailUnseen,
         "thread %d sends signal %d to thread %d, which blocks it: "
         "vesk-explore cannot run its handler in turn",
         self(), number, target);
  }
  return 1;
}

// The target, the handler and the target's mask are asked again after the
// step, in which other threads may have run.
void signalsToThread(int target, int number) {
  if (!toRun(target, number)) {
    return;
  }
  const void* key = signalsKey(target, number);
  step(kCallKill, key, &kRunning);
  if (toRun(target, number)) {
    memoryRelease(key);
    threads[target].signalsSent |= 1ULL << (unsigned)(number - 1);
  }
}

// Signals with a handler for the process that their sender blocked: the
// kernel keeps them for the first thread that lets them through.
static uint64_t forProcess;

void signalsToProcess(int number) {
  sigset_t mine;
  if (handled(number) && pthread_sigmask(SIG_BLOCK, NULL, &mine) == 0 &&
      sigismember(&mine, number)) {
    forProcess |= 1ULL << (unsigned)(number - 1);
  }
}

void signalsHandOver(int next) {
  if (forProcess == 0) {
    return;
  }
  sigset_t pending;
  sigpending(&pending);
  for (uint64_t bits = forProcess; bits != 0; bits &= bits - 1) {
    const int number = __builtin_ctzll(bits) + 1;
    if (!sigismember(&pending, number)) {
      forProcess &= ~(1ULL << (unsigned)(number - 1));
    } else if (!sigismember(&threads[next].mask, number)) {
      fail(kFailUnseen,
           "signal %d for the process would run its handler on thread %d "
           "as it gets the turn: vesk-explore cannot run it in turn",
           number, next);
    }
  }
}
