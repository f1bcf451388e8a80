// Two threads count under a lock each. Broken: each takes its own lock,
// so the increments race.
#include <assert.h>
#include <pthread.h>
#include <stdio.h>

static pthread_mutex_t locks[2] = {PTHREAD_MUTEX_INITIALIZER,
                                   PTHREAD_MUTEX_INITIALIZER};
static int counter;

static void* count(void* argument) {
  pthread_mutex_t* lock = &locks[VESK_FIXTURE_BROKEN ? *(int*)argument : 0];
  pthread_mutex_lock(lock);
  const int seen = counter;  // races
  counter++;                 // races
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
