// Two workers smooth an array in two phases: each writes its half, all
// meet at a barrier, each reads its neighbour's half, and the serial thread
// of the last barrier prints the result. Broken: the barrier counts main
// too, which never waits at it: the workers wait for good (deadlock).
#include <pthread.h>
#include <stdio.h>

enum { kWorkers = 2, kHalf = 2 };

static pthread_barrier_t barrier;
static int values[kWorkers * kHalf];
static int sums[kWorkers];

static void* worker(void* arg) {
  const int number = *(const int*)arg;
  for (int index = 0; index < kHalf; ++index) {
    values[number * kHalf + index] = number * 10 + index;
  }
  pthread_barrier_wait(&barrier);
  const int neighbour = (number + 1) % kWorkers;
  for (int index = 0; index < kHalf; ++index) {
    sums[number] += values[neighbour * kHalf + index];
  }
  if (pthread_barrier_wait(&barrier) != 0) {  // the serial thread
    printf("sums %d %d\n", sums[0], sums[1]);
  }
  return NULL;
}

int main(void) {
  pthread_barrier_init(&barrier, NULL,
                       VESK_FIXTURE_BROKEN ? kWorkers + 1 : kWorkers);
  pthread_t threads[kWorkers];
  int numbers[kWorkers];
  for (int number = 0; number < kWorkers; ++number) {
    numbers[number] = number;
    pthread_create(&threads[number], NULL, worker, &numbers[number]);
  }
  for (int number = 0; number < kWorkers; ++number) {
    pthread_join(threads[number], NULL);
  }
  pthread_barrier_destroy(&barrier);
  return sums[0] == 21 && sums[1] == 1 ? 0 : 1;
}
