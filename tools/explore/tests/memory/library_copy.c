// One thread writes a pair, a then b; the other copies the pair out with
// memcpy and expects either none or both of the writes. Broken: no lock
// around either side. The race detector sees memcpy's reads as it sees
// the plain accesses. The size is read at run time, so that the compiler
// calls memcpy rather than copy the record inline.
#include <assert.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

struct Pair {
  int a;
  int b;
};

static volatile size_t pairSize = sizeof(struct Pair);

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct Pair shared;

static void* writer(void* unused) {
  (void)unused;
  if (!VESK_FIXTURE_BROKEN) {
    pthread_mutex_lock(&lock);
  }
  shared.a = 1;  // races
  shared.b = -1;
  if (!VESK_FIXTURE_BROKEN) {
    pthread_mutex_unlock(&lock);
  }
  return NULL;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, writer, NULL);
  struct Pair copy;
  if (!VESK_FIXTURE_BROKEN) {
    pthread_mutex_lock(&lock);
  }
  memcpy(&copy, &shared, pairSize);  // races
  if (!VESK_FIXTURE_BROKEN) {
    pthread_mutex_unlock(&lock);
  }
  assert((copy.a == 0 && copy.b == 0) || (copy.a == 1 && copy.b == -1));
  pthread_join(thread, NULL);
  printf("%d %d\n", copy.a, copy.b);
  return 0;
}
