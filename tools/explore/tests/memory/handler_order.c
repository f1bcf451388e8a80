// Main fills a value and then installs a handler for SIGUSR1; a worker
// waits until the handler is installed, yielding, and raises the signal:
// the handler reads the value, which the installation orders before it.
// Broken: main fills the value after the installation.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>

static int value;
static int got;

static void handler(int number) {
  got = value + number - SIGUSR1;  // races
}

static void* worker(void* unused) {
  struct sigaction current;
  while (sigaction(SIGUSR1, NULL, &current) == 0 &&
         current.sa_handler != handler) {
    sched_yield();
  }
  raise(SIGUSR1);
  return unused;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  if (!VESK_FIXTURE_BROKEN) {
    value = 42;
  }
  struct sigaction action = {.sa_handler = handler};
  sigaction(SIGUSR1, &action, NULL);
  if (VESK_FIXTURE_BROKEN) {
    value = 42;  // races
  }
  pthread_join(thread, NULL);
  printf("%d\n", got);
  return 0;
}
