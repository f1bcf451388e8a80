// Peterson's mutual exclusion for two threads, each entering twice; a
// thread in the critical section asserts it is alone there. Broken, the
// flags and the turn are stored with release and loaded with acquire: each
// thread may read the other's flag from before its store, as in store
// buffering, and both enter. The twin makes them seq_cst.
#include <assert.h>
#include <pthread.h>
#include <stdatomic.h>

#if VESK_FIXTURE_BROKEN
#define STORE memory_order_release
#define LOAD memory_order_acquire
#else
#define STORE memory_order_seq_cst
#define LOAD memory_order_seq_cst
#endif

static atomic_int flag[2];
static atomic_int turn;
static atomic_int inside;

static void* enter(void* self) {
  const int me = *(const int*)self;
  const int other = 1 - me;
  for (int round = 0; round < 2; ++round) {
    atomic_store_explicit(&flag[me], 1, STORE);
    atomic_store_explicit(&turn, other, STORE);
    while (atomic_load_explicit(&flag[other], LOAD) &&
           atomic_load_explicit(&turn, LOAD) == other) {
    }
    assert(atomic_fetch_add_explicit(&inside, 1, memory_order_relaxed) == 0);
    atomic_fetch_sub_explicit(&inside, 1, memory_order_relaxed);
    atomic_store_explicit(&flag[me], 0, STORE);
  }
  return NULL;
}

int main(void) {
  static const int numbers[2] = {0, 1};
  pthread_t thread;
  pthread_create(&thread, NULL, enter, (void*)&numbers[1]);
  enter((void*)&numbers[0]);
  pthread_join(thread, NULL);
  return 0;
}
