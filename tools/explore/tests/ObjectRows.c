// Small programs on one rwlock, semaphore or barrier whose behaviours are
// counted by hand from the rows of dependence.h. Each prints what its
// threads saw once all have ended.
//
//   ObjectRows readers N       N threads read-lock one rwlock and unlock it
//   ObjectRows writer N        N such readers and a writer of the lock
//   ObjectRows semaphore P C   P threads post once, C threads wait once
//   ObjectRows full            two threads post once on a semaphore at one
//                              below SEM_VALUE_MAX: one overflows
//   ObjectRows barrier N       N threads wait at one barrier of N
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kMostThreads = 8 };

static pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
static sem_t semaphore;
static pthread_barrier_t barrier;
static int written;
static int seen[kMostThreads];

static void* reader(void* raw) {
  pthread_rwlock_rdlock(&rwlock);
  seen[*(const int*)raw] = written;
  pthread_rwlock_unlock(&rwlock);
  return NULL;
}

static void* writer(void* raw) {
  (void)raw;
  pthread_rwlock_wrlock(&rwlock);
  written = 1;
  pthread_rwlock_unlock(&rwlock);
  return NULL;
}

static void* poster(void* raw) {
  (void)raw;
  sem_post(&semaphore);
  return NULL;
}

static void* overflowing(void* raw) {
  seen[*(const int*)raw] = sem_post(&semaphore) == 0 ? 0 : errno;
  return NULL;
}

static void* waiter(void* raw) {
  sem_wait(&semaphore);
  seen[*(const int*)raw] = 1;
  return NULL;
}

// clang-tidy takes pthread_barrier_wait for a call that returns no
// negative value, but PTHREAD_BARRIER_SERIAL_THREAD is -1.
static int isSerial(int result) {
  return result == PTHREAD_BARRIER_SERIAL_THREAD;
}

static void* arriver(void* raw) {
  seen[*(const int*)raw] = isSerial(pthread_barrier_wait(&barrier));
  return NULL;
}

int main(int argc, char** argv) {
  void* (*starts[kMostThreads])(void*);
  int count = 0;
  const int first = argc > 2 ? atoi(argv[2]) : 0;
  const int second = argc > 3 ? atoi(argv[3]) : 0;
  if (argc > 2 && strcmp(argv[1], "readers") == 0) {
    for (; count < first && count < kMostThreads; ++count) {
      starts[count] = reader;
    }
  } else if (argc > 2 && strcmp(argv[1], "writer") == 0 &&
             first < kMostThreads) {
    for (; count < first; ++count) {
      starts[count] = reader;
    }
    starts[count++] = writer;
  } else if (argc > 3 && strcmp(argv[1], "semaphore") == 0 &&
             first + second <= kMostThreads) {
    sem_init(&semaphore, 0, 0);
    for (; count < first; ++count) {
      starts[count] = poster;
    }
    for (; count < first + second; ++count) {
      starts[count] = waiter;
    }
  } else if (argc == 2 && strcmp(argv[1], "full") == 0) {
    sem_init(&semaphore, 0, SEM_VALUE_MAX - 1);
    starts[count++] = overflowing;
    starts[count++] = overflowing;
  } else if (argc > 2 && strcmp(argv[1], "barrier") == 0 && first > 0 &&
             first <= kMostThreads) {
    pthread_barrier_init(&barrier, NULL, (unsigned)first);
    for (; count < first; ++count) {
      starts[count] = arriver;
    }
  } else {
    return 2;
  }
  pthread_t threads[kMostThreads];
  int numbers[kMostThreads];
  for (int index = 0; index < count; ++index) {
    numbers[index] = index;
    pthread_create(&threads[index], NULL, starts[index], &numbers[index]);
  }
  for (int index = 0; index < count; ++index) {
    pthread_join(threads[index], NULL);
  }
  for (int index = 0; index < count; ++index) {
    printf("%d", seen[index]);
  }
  puts("");
  return 0;
}
