// Main locks and unlocks a mutex many times while a worker waits to start:
// every step is a choice point. Broken: more choice points than the
// explorer's table holds (about 280000 against 262144); twin: about 120000.
#include <pthread.h>
#include <stdio.h>

enum { kRounds = VESK_FIXTURE_BROKEN ? 140000 : 60000 };

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static long counter;

static void* worker(void* argument) {
  pthread_mutex_lock(&lock);
  ++counter;
  pthread_mutex_unlock(&lock);
  return argument;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  for (int round = 0; round < kRounds; ++round) {
    pthread_mutex_lock(&lock);
    ++counter;
    pthread_mutex_unlock(&lock);
  }
  pthread_join(thread, NULL);
  printf("%ld\n", counter);
  return counter == kRounds + 1 ? 0 : 1;
}
