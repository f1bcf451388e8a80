// A C11 queue of one slot between a producer and a consumer: a mutex, two
// conditions, and a set-up made once by whichever thread comes first
// (call_once; it takes its time, so the other thread may wait for it).
// Broken: the consumer waits for an item under `if`, not `while`, and a
// wake-up without a signal lets it take an empty slot. Twin: `while`.
#include <stdio.h>
#include <threads.h>

enum { kItems = 2 };

static once_flag setUpOnce = ONCE_FLAG_INIT;
static mtx_t lock;
static cnd_t filled;
static cnd_t emptied;
static int slot;
static int full;

static void setUp(void) {
  mtx_init(&lock, mtx_timed);
  cnd_init(&filled);
  cnd_init(&emptied);
  thrd_sleep(&(struct timespec){.tv_nsec = 1000000}, NULL);
}

static int produce(void* unused) {
  (void)unused;
  call_once(&setUpOnce, setUp);
  for (int item = 1; item <= kItems; ++item) {
    mtx_lock(&lock);
    while (full) {
      cnd_wait(&emptied, &lock);
    }
    slot = item;
    full = 1;
    cnd_signal(&filled);
    mtx_unlock(&lock);
  }
  return 0;
}

int main(void) {
  thrd_t producer;
  thrd_create(&producer, produce, NULL);
  call_once(&setUpOnce, setUp);
  int sum = 0;
  for (int item = 1; item <= kItems; ++item) {
    mtx_lock(&lock);
#if VESK_FIXTURE_BROKEN
    if (!full) {
#else
    while (!full) {
#endif
      cnd_wait(&filled, &lock);
    }
    sum += slot;
    full = 0;
    cnd_signal(&emptied);
    mtx_unlock(&lock);
  }
  int result = 1;
  thrd_join(producer, &result);
  printf("sum %d\n", sum);
  cnd_destroy(&emptied);
  cnd_destroy(&filled);
  mtx_destroy(&lock);
  return sum == 3 && result == 0 ? 0 : 1;
}
