// Raw futex calls, one case per run as named by the argument; each checks
// what the calls return and exits 1 when a result is not the kernel's.
// Waiters are given their time by sleeps in main: with --preemptions 0 a
// sleeper wakes only when no other thread can go on.
#define _GNU_SOURCE  // clone
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <linux/futex.h>
#include <sys/syscall.h>

static uint32_t word;
static int woken[3];

static long futex(uint32_t* address, int op, uint32_t value,
                  const struct timespec* timeout, uint32_t bitset) {
  return syscall(SYS_futex, address, op, value, timeout, NULL, bitset);
}

static int64_t nsOn(clockid_t clock) {
  struct timespec time;
  clock_gettime(clock, &time);
  return (int64_t)time.tv_sec * 1000000000 + time.tv_nsec;
}

static int expect(int ok, const char* what) {
  if (!ok) {
    printf("wrong: %s (errno %d)\n", what, errno);
  }
  return ok ? 0 : 1;
}

// An hour's wait that nobody ends: ETIMEDOUT once the clock has passed it.
static int timedOut(int op, clockid_t clock, int absolute) {
  const int64_t start = nsOn(clock);
  const int64_t hour = 3600LL * 1000000000;
  const int64_t at = absolute ? start + hour : hour;
  const struct timespec timeout = {.tv_sec = (time_t)(at / 1000000000),
                                   .tv_nsec = (long)(at % 1000000000)};
  const long result = futex(&word, op, 0, &timeout, FUTEX_BITSET_MATCH_ANY);
  return expect(result == -1 && errno == ETIMEDOUT, "timed out") +
         expect(nsOn(clock) - start >= hour, "an hour passed");
}

static void* waitWithBit(void* bit) {
  const uint32_t bitset = *(const uint32_t*)bit;
  while (__atomic_load_n(&word, __ATOMIC_ACQUIRE) == 0) {
    futex(&word, FUTEX_WAIT_BITSET_PRIVATE, 0, NULL, bitset);
  }
  return NULL;
}

static void* waitOnce(void* slot) {
  futex(&word, FUTEX_WAIT_PRIVATE, 0, NULL, 0);
  *(int*)slot = 1;
  return NULL;
}

static void* waitForFlag(void* unused) {
  (void)unused;
  futex(&word, FUTEX_WAIT_PRIVATE, 0, NULL, 0);
  return __atomic_load_n(&word, __ATOMIC_ACQUIRE) != 0 ? NULL : &word;
}

// Takes EAGAIN for an error: wrong where the flag is set between its test
// and the kernel's comparison.
static void* waitTakingEagainForAnError(void* unused) {
  (void)unused;
  if (__atomic_load_n(&word, __ATOMIC_ACQUIRE) == 0 &&
      futex(&word, FUTEX_WAIT_PRIVATE, 0, NULL, 0) != 0) {
    return &word;
  }
  return NULL;
}

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "";
  pthread_t threads[3];
  if (strcmp(name, "eagain") == 0) {
    word = 1;
    const long result = futex(&word, FUTEX_WAIT, 0, NULL, 0);
    return expect(result == -1 && errno == EAGAIN, "EAGAIN");
  }
  if (strcmp(name, "relative") == 0) {
    return timedOut(FUTEX_WAIT_PRIVATE, CLOCK_MONOTONIC, 0);
  }
  if (strcmp(name, "monotonic") == 0) {
    return timedOut(FUTEX_WAIT_BITSET, CLOCK_MONOTONIC, 1);
  }
  if (strcmp(name, "realtime") == 0) {
    return timedOut(FUTEX_WAIT_BITSET_PRIVATE | FUTEX_CLOCK_REALTIME,
                    CLOCK_REALTIME, 1);
  }
  if (strcmp(name, "bitset") == 0) {
    // A wake whose bitset misses the waiter's wakes nobody.
    static uint32_t bit = 1;
    pthread_create(&threads[0], NULL, waitWithBit, &bit);
    sleep(1);
    int wrong = expect(futex(&word, FUTEX_WAKE_BITSET, 1, NULL, 2) == 0,
                       "a wake of bit 1 wakes nobody");
    __atomic_store_n(&word, 1, __ATOMIC_RELEASE);
    wrong += expect(futex(&word, FUTEX_WAKE_BITSET_PRIVATE, 1, NULL, 3) == 1,
                    "a wake of bits 1 and 2 wakes the waiter");
    pthread_join(threads[0], NULL);
    return wrong;
  }
  if (strcmp(name, "wake-two") == 0) {
    // Two of three waiters: a choice of which, each pair once. Each
    // waiter is made to wait before the next one starts.
    for (int index = 0; index < 3; ++index) {
      pthread_create(&threads[index], NULL, waitOnce, &woken[index]);
      sleep(1);
    }
    int wrong = expect(futex(&word, FUTEX_WAKE, 2, NULL, 0) == 2, "woke 2");
    sleep(1);
    printf("woken %d%d%d\n", woken[0], woken[1], woken[2]);
    wrong += expect(woken[0] + woken[1] + woken[2] == 2, "two ran");
    wrong += expect(futex(&word, FUTEX_WAKE, INT_MAX, NULL, 0) == 1, "woke 1");
    for (int index = 0; index < 3; ++index) {
      pthread_join(threads[index], NULL);
    }
    return wrong;
  }
  if (strcmp(name, "no-loop") == 0) {
    // A waiter that takes its wake-up for the flag, without a loop: wrong
    // only when a wait can end without a wake.
    void* result = NULL;
    pthread_create(&threads[0], NULL, waitForFlag, NULL);
    sleep(1);
    __atomic_store_n(&word, 1, __ATOMIC_RELEASE);
    futex(&word, FUTEX_WAKE_PRIVATE, 1, NULL, 0);
    pthread_join(threads[0], &result);
    return expect(result == NULL, "the flag was set when the wait ended");
  }
  if (strcmp(name, "eagain-race") == 0) {
    void* result = NULL;
    pthread_create(&threads[0], NULL, waitTakingEagainForAnError, NULL);
    sleep(1);
    __atomic_store_n(&word, 1, __ATOMIC_RELEASE);
    futex(&word, FUTEX_WAKE_PRIVATE, 1, NULL, 0);
    pthread_join(threads[0], &result);
    return expect(result == NULL, "the wait did not fail");
  }
  if (strcmp(name, "never-woken") == 0) {
    pthread_create(&threads[0], NULL, waitOnce, &woken[0]);
    pthread_join(threads[0], NULL);
    return 0;
  }
  if (strcmp(name, "requeue") == 0) {
    uint32_t other = 0;
    return (int)syscall(SYS_futex, &word, FUTEX_CMP_REQUEUE_PRIVATE, 1, INT_MAX,
                        &other, 0);
  }
  if (strcmp(name, "waitv") == 0) {
    return (int)syscall(SYS_futex_waitv, NULL, 0, 0, NULL, 0);
  }
  if (strcmp(name, "raw-clone") == 0) {
    return (int)syscall(SYS_clone, 0, NULL, NULL, NULL, 0);
  }
  if (strcmp(name, "clone-function") == 0) {
    return clone(NULL, NULL, 0, NULL);
  }
  printf("unknown case %s\n", name);
  return 2;
}
