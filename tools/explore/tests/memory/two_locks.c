// Two threads count under a lock each. Broken: each takes its own lock,
// so the increments race.
#include <assert.h>
#include <pthread.h>
#include <stdio.h>

static pthread_mutex_t locks[2] = {PTHREAD_MUTEX_INITIALIZER,
                                   PTHREAD_MUTEX_INITIALIZER};
static int counter;

// A call between the read and the write: clang leaves a read out when the
// same basic block writes the same place later, with no call in between.
__attribute__((noinline)) static int next(int value) { return value + 1; }

static void* count(void* argument) {
  pthread_mutex_t* lock = &locks[VESK_FIXTURE_BROKEN ? *(int*)argument : 0];
  pthread_mutex_lock(lock);
  const int seen = counter;  // races
  counter = next(seen);      // races
  assert(counter == seen + 1);
  pthread_mutex_unlock(lock);
  return NULL;
}

int main(void) {
  int numbers[2] = {0, 1};
  pthread_t threads[2];
  for (int index = 0; index < 2; ++index) {
    pthread_create(&threads[index], NULL, count, &numbers[index]);
  }
  for (int index = 0; index < 2; ++index) {
    pthread_join(threads[index], NULL);
  }
  printf("%d\n", counter);
  return 0;
}
