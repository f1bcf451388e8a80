// Twelve threads add to a counter and read it, relaxed, then main reads it
// plainly once it has joined them: more unordered atomic accesses of one
// location than the race detector keeps, and no race.
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>

enum { kThreads = 12 };
static atomic_int counter;

static void* work(void* unused) {
  (void)unused;
  atomic_fetch_add_explicit(&counter, 1, memory_order_relaxed);
  return (void*)(long)atomic_load_explicit(&counter, memory_order_relaxed);
}

int main(void) {
  pthread_t threads[kThreads];
  for (int index = 0; index < kThreads; ++index) {
    pthread_create(&threads[index], NULL, work, NULL);
  }
  for (int index = 0; index < kThreads; ++index) {
    pthread_join(threads[index], NULL);
  }
  printf("%d\n", *(int*)&counter);
  return 0;
}
