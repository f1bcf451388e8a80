// A worker fills a value and sends SIGUSR1 to main, which waits in a join;
// the handler, run on main, reads the value, which the send orders before
// it. Broken: another worker fills the value, unordered with the send.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>

static int value;
static int got;
static pthread_t mainThread;

static void handler(int number) {
  got = value + number - SIGUSR1;  // races
}

static void* filler(void* unused) {
  value = 42;  // races
  return unused;
}

static void* sender(void* unused) {
  if (!VESK_FIXTURE_BROKEN) {
    filler(NULL);
  }
  pthread_kill(mainThread, SIGUSR1);
  return unused;
}

int main(void) {
  mainThread = pthread_self();
  signal(SIGUSR1, handler);
  pthread_t threads[2];
  if (VESK_FIXTURE_BROKEN) {
    pthread_create(&threads[1], NULL, filler, NULL);
  }
  pthread_create(&threads[0], NULL, sender, NULL);
  pthread_join(threads[0], NULL);
  if (VESK_FIXTURE_BROKEN) {
    pthread_join(threads[1], NULL);
  }
  printf("%d\n", got);
  return 0;
}
