// Signal handlers as the program sees them, a case per run. `answers`,
// 0 when they are glibc's: sigaction and the forms of signal report the
// actions as installed, also after a one-shot handler ran, and raise and
// pthread_kill of the calling thread run the handler before they return.
// `to-thread` and `to-process` send a signal with a handler to another
// thread and to the process. `parked`, 0 when the handler runs on main: a
// signal for the process that main blocks, sent while two workers wait for
// the turn (one parked since it was made, one since it yielded), runs its
// handler once main lets it through.
#define _GNU_SOURCE
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

static volatile sig_atomic_t runs;

static void handler(int number) { runs += number == SIGUSR1; }

static void informed(int number, siginfo_t* info, void* context) {
  (void)context;
  runs += number == SIGUSR2 && info->si_signo == SIGUSR2;
}

static int answers(void) {
  struct sigaction action = {.sa_sigaction = informed, .sa_flags = SA_SIGINFO};
  struct sigaction old;
  if (sigaction(SIGUSR2, &action, &old) != 0 || old.sa_handler != SIG_DFL ||
      sigaction(SIGUSR2, NULL, &old) != 0 || old.sa_sigaction != informed ||
      (old.sa_flags & SA_SIGINFO) == 0 || raise(SIGUSR2) != 0 || runs != 1) {
    return 1;
  }
  if (signal(SIGUSR1, handler) != SIG_DFL ||
      signal(SIGUSR1, SIG_IGN) != handler ||
      sysv_signal(SIGUSR1, handler) != SIG_IGN ||
      sigaction(SIGUSR1, NULL, &old) != 0 || old.sa_handler != handler ||
      (old.sa_flags & SA_RESETHAND) == 0 ||
      pthread_kill(pthread_self(), SIGUSR1) != 0 || runs != 2 ||
      sigaction(SIGUSR1, NULL, &old) != 0 || old.sa_handler != SIG_DFL) {
    return 1;
  }
  return 0;
}

static void* waiter(void* unused) { return unused; }

static void* yielder(void* unused) {
  sched_yield();
  return unused;
}

static _Thread_local int onMain;
static volatile sig_atomic_t where;  // 1: main, 2: another thread

static void located(int number) {
  (void)number;
  where = onMain ? 1 : 2;
}

static int parked(void) {
  onMain = 1;
  signal(SIGUSR1, located);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_t threads[2];
  pthread_create(&threads[0], NULL, yielder, NULL);
  sched_yield();
  pthread_create(&threads[1], NULL, waiter, NULL);
  pthread_sigmask(SIG_BLOCK, &usr1, NULL);
  sigqueue(getpid(), SIGUSR1, (union sigval){0});
  // Time for a parked worker that let the signal through to run the
  // handler, which it must not: what is checked is that nothing happens.
  poll(NULL, 0, 20);
  const int early = where;
  pthread_sigmask(SIG_UNBLOCK, &usr1, NULL);
  const int ran = early == 0 ? where : early;
  pthread_join(threads[0], NULL);
  pthread_join(threads[1], NULL);
  return ran == 1 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    return 2;
  }
  if (strcmp(argv[1], "answers") == 0) {
    return answers();
  }
  if (strcmp(argv[1], "parked") == 0) {
    return parked();
  }
  signal(SIGUSR1, handler);
  pthread_t thread;
  pthread_create(&thread, NULL, waiter, NULL);
  if (strcmp(argv[1], "to-thread") == 0) {
    pthread_kill(thread, SIGUSR1);
  } else {
    kill(getpid(), SIGUSR1);
  }
  pthread_join(thread, NULL);
  return 0;
}
