// T threads each take a lock K times: one lock shared by all, or with
// `disjoint`, a lock of their own. Prints the threads in the order they
// took the locks.
//
//   LockShapes T K [disjoint]
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kMostThreads = 8, kMostTakings = 64 };

static pthread_mutex_t locks[kMostThreads];
static int numbers[kMostThreads];
static int acquisitions;
static int disjoint;
static char order[kMostTakings + 1];
static int taken;

static void* worker(void* raw) {
  pthread_mutex_t* lock = &locks[disjoint ? *(const int*)raw : 0];
  for (int time = 0; time < acquisitions; ++time) {
    pthread_mutex_lock(lock);
    if (!disjoint) {
      order[taken++] = (char)('a' + *(const int*)raw);
    }
    pthread_mutex_unlock(lock);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    return 2;
  }
  const int count = atoi(argv[1]);
  acquisitions = atoi(argv[2]);
  disjoint = argc > 3 && strcmp(argv[3], "disjoint") == 0;
  if (count < 1 || count > kMostThreads ||
      count * acquisitions > kMostTakings) {
    return 2;
  }
  pthread_t threads[kMostThreads];
  for (int index = 0; index < count; ++index) {
    pthread_mutex_init(&locks[index], NULL);
    numbers[index] = index;
    pthread_create(&threads[index], NULL, worker, &numbers[index]);
  }
  for (int index = 0; index < count; ++index) {
    pthread_join(threads[index], NULL);
  }
  puts(order);
  return 0;
}
