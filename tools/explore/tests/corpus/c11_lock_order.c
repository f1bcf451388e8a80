// Two C11 threads move money between two accounts, each under both
// accounts' mutexes. Broken: the second thread takes them in the opposite
// order (a deadlock under some schedule). Twin: both take them in the
// same order.
#include <stdio.h>
#include <threads.h>

static mtx_t first;
static mtx_t second;
static int balance[2] = {100, 100};

static void transfer(mtx_t* outer, mtx_t* inner, int from, int amount) {
  mtx_lock(outer);
  mtx_lock(inner);
  balance[from] -= amount;
  balance[1 - from] += amount;
  mtx_unlock(inner);
  mtx_unlock(outer);
}

static int forward(void* unused) {
  (void)unused;
  transfer(&first, &second, 0, 10);
  return 0;
}

static int backward(void* unused) {
  (void)unused;
#if VESK_FIXTURE_BROKEN
  transfer(&second, &first, 1, 20);
#else
  transfer(&first, &second, 1, 20);
#endif
  return 0;
}

int main(void) {
  mtx_init(&first, mtx_plain);
  mtx_init(&second, mtx_plain);
  thrd_t threads[2];
  thrd_create(&threads[0], forward, NULL);
  thrd_create(&threads[1], backward, NULL);
  for (int index = 0; index < 2; ++index) {
    thrd_join(threads[index], NULL);
  }
  printf("%d %d\n", balance[0], balance[1]);
  mtx_destroy(&second);
  mtx_destroy(&first);
  return balance[0] + balance[1] == 200 ? 0 : 1;
}
