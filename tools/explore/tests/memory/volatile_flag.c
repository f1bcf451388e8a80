// A worker fills in a value and raises a volatile flag, on which main
// spins without yielding: no synchronisation in C, a data race, but
// explored under --memory atomics as loads and stores. Broken: the flag
// goes up before the value is written.
#include <pthread.h>
#include <stdio.h>

static volatile int value;
static volatile int ready;

static void* fill(void* unused) {
#if VESK_FIXTURE_BROKEN
  ready = 1;
  value = 42;
#else
  value = 42;
  ready = 1;
#endif
  return unused;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, fill, NULL);
  while (ready == 0) {
  }
  const int seen = value;
  pthread_join(thread, NULL);
  printf("%d\n", seen);
  return seen == 42 ? 0 : 1;
}
