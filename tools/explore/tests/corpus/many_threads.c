// Workers started and joined one at a time, more of them in a run than the
// explorer's thread table holds when broken (1100), fewer in the twin
// (1000).
#include <pthread.h>
#include <stdio.h>

enum { kWorkers = VESK_FIXTURE_BROKEN ? 1100 : 1000 };

static void* worker(void* argument) { return argument; }

int main(void) {
  for (int number = 0; number < kWorkers; ++number) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, worker, NULL) != 0) {
      return 1;
    }
    pthread_join(thread, NULL);
  }
  printf("%d workers\n", kWorkers);
  return 0;
}
