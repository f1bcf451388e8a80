// Signal handlers as the program sees them, a case per run. `answers`,
// 0 when they are glibc's: sigaction and the forms of signal report the
// actions as installed, also after a one-shot handler ran, and raise and
// pthread_kill of the calling thread run the handler before they return.
// `to-thread` and `to-process` send a signal with a handler to another
// thread and to the process.
#define _GNU_SOURCE
#include <pthread.h>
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

int main(int argc, char** argv) {
  if (argc != 2) {
    return 2;
  }
  if (strcmp(argv[1], "answers") == 0) {
    return answers();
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
