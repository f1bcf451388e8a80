// Orders that one preemption reaches only with the switch in the right
// place, for the reduction under a bound (agree.sh at --preemptions 1):
//   held     the second thread reads a flag, then waits for `data` while
//            the first holds it: the switch back is free, and the second
//            thread takes the flag again after the first has set it;
//   behind   the first thread's lock of `data` falls between the second
//            thread's first release of it and the point after that
//            release, the first thread's taking of `other` before the
//            second's;
//   start    main's lock of `data` comes after the first thread's, and the
//            second thread's taking of `other` before both of the first
//            thread's: main makes way for the second thread, and once that
//            one is done the first thread's turn comes free, the choice
//            being where the first thread got the turn in other runs.
// Prints what each thread saw.
#include <pthread.h>
#include <stdio.h>
#include <string.h>

static pthread_mutex_t data = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t other = PTHREAD_MUTEX_INITIALIZER;
static int shared, flag, seen[4];

static void* heldSecond(void* unused) {
  (void)unused;
  pthread_mutex_lock(&other);
  seen[0] = flag;
  pthread_mutex_unlock(&other);
  pthread_mutex_lock(&data);
  seen[1] = shared;
  pthread_mutex_unlock(&data);
  pthread_mutex_lock(&other);
  seen[2] = flag;
  flag = 2;
  pthread_mutex_unlock(&other);
  return NULL;
}

static void* heldFirst(void* unused) {
  (void)unused;
  pthread_t thread;
  pthread_create(&thread, NULL, heldSecond, NULL);
  pthread_mutex_lock(&data);
  shared = 1;
  pthread_mutex_unlock(&data);
  pthread_mutex_lock(&other);
  flag = flag == 0 ? 1 : 3;
  pthread_mutex_unlock(&other);
  pthread_join(thread, NULL);
  return NULL;
}

static void* behindFirst(void* unused) {
  (void)unused;
  pthread_mutex_lock(&other);
  seen[0] = flag;
  flag = flag * 3 + 1;
  pthread_mutex_unlock(&other);
  pthread_mutex_lock(&data);
  seen[1] = shared;
  shared = shared * 3 + 1;
  pthread_mutex_unlock(&data);
  return NULL;
}

static void* behindSecond(void* unused) {
  (void)unused;
  pthread_mutex_lock(&data);
  seen[2] = shared;
  shared = shared * 3 + 2;
  pthread_mutex_unlock(&data);
  pthread_mutex_lock(&data);
  pthread_mutex_lock(&other);
  seen[3] = shared * 5 + flag;
  flag = flag * 3 + 2;
  pthread_mutex_unlock(&other);
  pthread_mutex_unlock(&data);
  pthread_mutex_lock(&data);
  shared = shared * 3 + 2;
  pthread_mutex_unlock(&data);
  return NULL;
}

static void* startFirst(void* unused) {
  (void)unused;
  pthread_mutex_lock(&data);
  pthread_mutex_lock(&other);
  seen[0] = shared * 5 + flag;
  shared ^= flag + 1;
  pthread_mutex_unlock(&other);
  pthread_mutex_unlock(&data);
  pthread_mutex_lock(&other);
  seen[1] = flag;
  flag = flag * 3 + 1;
  pthread_mutex_unlock(&other);
  return NULL;
}

static void* startSecond(void* unused) {
  (void)unused;
  pthread_mutex_lock(&other);
  seen[2] = flag;
  flag = flag * 3 + 2;
  pthread_mutex_unlock(&other);
  return NULL;
}

int main(int argc, char** argv) {
  static const char* const cases[] = {"held", "behind", "start"};
  int which = 0;
  while (which < 3 && (argc != 2 || strcmp(argv[1], cases[which]) != 0)) {
    ++which;
  }
  if (which == 3) {
    fprintf(stderr, "usage: BoundedOrders held|behind|start\n");
    return 2;
  }
  pthread_t threads[2];
  if (which == 0) {
    pthread_create(&threads[0], NULL, heldFirst, NULL);
    pthread_join(threads[0], NULL);
  } else {
    pthread_create(&threads[0], NULL, which == 1 ? behindFirst : startFirst,
                   NULL);
    pthread_create(&threads[1], NULL, which == 1 ? behindSecond : startSecond,
                   NULL);
    if (which == 2) {
      pthread_mutex_lock(&data);
      seen[3] = shared;
      shared = shared * 3 + 1;
      pthread_mutex_unlock(&data);
    }
    pthread_join(threads[0], NULL);
    pthread_join(threads[1], NULL);
  }
  printf("%d %d %d %d | %d %d\n", seen[0], seen[1], seen[2], seen[3], shared,
         flag);
  return 0;
}
