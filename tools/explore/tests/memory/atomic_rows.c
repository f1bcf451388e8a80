// Two threads' atomic operations whose behaviours under sequential
// consistency are counted by hand from the rows of dependence.h: `one`,
// each stores to the same variable; `two`, each to its own; `reads`, one
// loads a variable and the other fails a compare-and-exchange on it;
// `buffering`, each stores to its variable and loads the other's (store
// buffering); `halves`, one stores 8 bytes and the other loads the last 4
// of them.
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static atomic_int variables[2];
static int mode;  // 0 one, 1 two, 2 reads, 3 buffering, 4 halves
static int loaded[2];
static uint64_t wide;

static void* worker(void* raw) {
  const int me = *(const int*)raw;
  if (mode == 0) {
    atomic_store_explicit(&variables[0], me + 1, memory_order_relaxed);
  } else if (mode == 1) {
    atomic_store_explicit(&variables[me], me + 1, memory_order_relaxed);
  } else if (mode == 2) {
    int expected = 5;
    loaded[me] = me == 0
                     ? atomic_load_explicit(&variables[0], memory_order_relaxed)
                     : atomic_compare_exchange_strong_explicit(
                           &variables[0], &expected, 6, memory_order_relaxed,
                           memory_order_relaxed);
  } else if (mode == 4) {
    if (me == 0) {
      __atomic_store_n(&wide, UINT64_MAX, __ATOMIC_RELAXED);
    } else {
      loaded[me] = __atomic_load_n((uint32_t*)&wide + 1, __ATOMIC_RELAXED) != 0;
    }
  } else {
    atomic_store_explicit(&variables[me], 1, memory_order_relaxed);
    loaded[me] = atomic_load_explicit(&variables[1 - me], memory_order_relaxed);
  }
  return NULL;
}

int main(int argc, char** argv) {
  static const char* const kModes[] = {"one", "two", "reads", "buffering",
                                       "halves"};
  mode = -1;
  for (int index = 0; index < 5; ++index) {
    if (argc == 2 && strcmp(argv[1], kModes[index]) == 0) {
      mode = index;
    }
  }
  if (mode < 0) {
    return 2;
  }
  pthread_t threads[2];
  int numbers[2] = {0, 1};
  for (int index = 0; index < 2; ++index) {
    pthread_create(&threads[index], NULL, worker, &numbers[index]);
  }
  for (int index = 0; index < 2; ++index) {
    pthread_join(threads[index], NULL);
  }
  printf("%d %d %d %d\n", atomic_load(&variables[0]),
         atomic_load(&variables[1]), loaded[0], loaded[1]);
  return 0;
}
