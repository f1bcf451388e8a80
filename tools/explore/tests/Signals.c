// Signal handlers as the program sees them, a case per run. `answers`,
// 0 when they are glibc's: sigaction and the forms of signal report the
// actions as installed, also after a one-shot handler ran, and raise and
// pthread_kill of the calling thread run the handler before they return.
// `parked`, 0 when the handler runs on main: a signal for the process that
// main blocks, sent while two workers wait for the turn (one parked since
// it was made, one since it yielded), runs its handler once main lets it
// through. `to-thread`, `to-tid`, `to-thread-raw`, 0 when the handler runs
// on the worker: pthread_kill, tgkill and the raw tgkill to a worker
// blocked in sem_wait, which the handler posts; `to-process`, 0 when the
// handler runs on the sender: a worker's kill of the process while main
// waits in a join. `to-ending`, 0 when the handler never runs on main:
// pthread_kill of a worker that may end before the send is made.
// `blocked-thread` sends to a worker that blocks the signal,
// `blocked-process` blocks a signal it sends the process and hands the
// turn to a worker that does not. `placement`
// prints where main was, before, between or after its two yields, when a
// worker's signal ran its handler there, and fails when it was between.
#define _GNU_SOURCE
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <sys/syscall.h>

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

static sem_t posted;
static volatile pid_t workerTid;

static void posting(int number) {
  located(number);
  sem_post(&posted);
}

static void* poster(void* unused) {
  workerTid = gettid();
  sem_wait(&posted);
  return unused;
}

// The worker blocks in sem_wait until its handler posts: 0 when the handler
// ran there.
static int toWorker(const char* how) {
  onMain = 1;
  signal(SIGUSR1, posting);
  sem_init(&posted, 0, 0);
  pthread_t thread;
  pthread_create(&thread, NULL, poster, NULL);
  while (workerTid == 0) {
    sched_yield();
  }
  if (strcmp(how, "to-thread") == 0) {
    pthread_kill(thread, SIGUSR1);
  } else if (strcmp(how, "to-tid") == 0) {
    tgkill(getpid(), workerTid, SIGUSR1);
  } else {
    syscall(SYS_tgkill, getpid(), workerTid, SIGUSR1);
  }
  pthread_join(thread, NULL);
  return where == 2 ? 0 : 1;
}

static int refused(const char* how) {
  onMain = 1;
  signal(SIGUSR1, located);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  const int toThread = strcmp(how, "blocked-thread") == 0;
  if (toThread) {
    pthread_attr_setsigmask_np(&attributes, &usr1);
  }
  pthread_t thread;
  pthread_create(&thread, &attributes, waiter, NULL);
  if (toThread) {
    pthread_kill(thread, SIGUSR1);
  } else {
    pthread_sigmask(SIG_BLOCK, &usr1, NULL);
    kill(getpid(), SIGUSR1);
  }
  pthread_join(thread, NULL);
  return 0;
}

static volatile sig_atomic_t progress;
static volatile sig_atomic_t observed;
static pthread_t mainThread;

static void observe(int number) {
  (void)number;
  observed = progress;
}

static void* sender(void* unused) {
  pthread_kill(mainThread, SIGUSR1);
  return unused;
}

static int placement(void) {
  mainThread = pthread_self();
  signal(SIGUSR1, observe);
  pthread_t thread;
  pthread_create(&thread, NULL, sender, NULL);
  progress = 1;
  sched_yield();
  progress = 2;
  sched_yield();
  progress = 3;
  pthread_join(thread, NULL);
  printf("%d\n", (int)observed);
  return observed == 2;
}

static void* killer(void* unused) {
  kill(getpid(), SIGUSR1);
  return unused;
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
  if (strcmp(argv[1], "placement") == 0) {
    return placement();
  }
  if (strncmp(argv[1], "to-t", 4) == 0) {
    return toWorker(argv[1]);
  }
  if (strcmp(argv[1], "to-ending") == 0) {
    signal(SIGUSR1, located);
    pthread_t thread;
    pthread_create(&thread, NULL, waiter, NULL);
    pthread_kill(thread, SIGUSR1);
    pthread_join(thread, NULL);
    return where == 1;
  }
  if (strncmp(argv[1], "blocked-", 8) == 0) {
    return refused(argv[1]);
  }
  onMain = 1;
  signal(SIGUSR1, located);
  pthread_t thread;
  pthread_create(&thread, NULL, killer, NULL);
  pthread_join(thread, NULL);
  return where == 2 ? 0 : 1;
}
