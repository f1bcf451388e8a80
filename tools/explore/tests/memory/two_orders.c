// 2+2W: main stores x = 1 then y = 2, a worker y = 1 then x = 2, and main
// asserts that x and y do not end 1 and 1. Broken, the stores are relaxed:
// under --model rc11 each location's modification order may go against
// the other's, x = 2 before x = 1 and y = 2 before y = 1, which no
// sequentially consistent run shows. The twin makes them seq_cst, which
// puts the four stores in one order.
#include <assert.h>
#include <pthread.h>
#include <stdatomic.h>

static atomic_int x;
static atomic_int y;

static const memory_order order =
    VESK_FIXTURE_BROKEN ? memory_order_relaxed : memory_order_seq_cst;

static void* worker(void* unused) {
  (void)unused;
  atomic_store_explicit(&y, 1, order);
  atomic_store_explicit(&x, 2, order);
  return NULL;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  atomic_store_explicit(&x, 1, order);
  atomic_store_explicit(&y, 2, order);
  pthread_join(thread, NULL);
  assert(!(atomic_load_explicit(&x, memory_order_relaxed) == 1 &&
           atomic_load_explicit(&y, memory_order_relaxed) == 1));
  return 0;
}
