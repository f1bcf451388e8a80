// Two threads count under the lock of a library that made it in its
// constructor, before main. Twin: each adds under the lock. Broken: each
// reads under the lock and writes under it again, so one add can be lost.
#include "library_init.h"

#include <pthread.h>
#include <stdio.h>

static int counter;

static void* add(void* unused) {
  pthread_mutex_t* lock = libraryLock();
  pthread_mutex_lock(lock);
  int value = counter;
#if VESK_FIXTURE_BROKEN
  pthread_mutex_unlock(lock);
  pthread_mutex_lock(lock);
#endif
  counter = value + 1;
  pthread_mutex_unlock(lock);
  return unused;
}

int main(void) {
  if (libraryInitFailures() != 0) {
    printf("the library's set-up failed\n");
    return 2;
  }
  pthread_t threads[2];
  for (int index = 0; index < 2; ++index) {
    pthread_create(&threads[index], NULL, add, NULL);
  }
  for (int index = 0; index < 2; ++index) {
    pthread_join(threads[index], NULL);
  }
  printf("counter %d\n", counter);
  return counter == 2 ? 0 : 1;
}
