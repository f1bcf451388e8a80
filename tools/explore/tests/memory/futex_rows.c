// Futex hand-offs whose traces are counted by hand from the rows of
// dependence.h. In a hand-off one thread loops on a word, waiting on it
// while it holds 0, and another stores 1 to it and wakes it: 5 traces
// (the waiter's first load after the store; or before it, and its wait
// before the store, woken, its wait's end before or after the point that
// follows the wake; or refused between the store and the wake; or after
// the wake). `one` is one hand-off, `two` two on two words, 5 x 5 = 25:
// steps on different words commute. `near` is `two` on adjacent words,
// which the waits' four bytes keep apart. `wide` is `one` on the high
// half of an 8-byte word that the waker's store and the waiter's loads
// use whole. Once all have ended, main prints
// for each hand-off how many of the waiter's waits were refused and how
// many waiters the wake woke.
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <linux/futex.h>
#include <sys/syscall.h>

static uint32_t words[2];
static uint32_t apart[2][16];
static uint64_t wide;
static int refused[2];
static long woke[2];

static long futex(uint32_t* word, int op, uint32_t value) {
  return syscall(SYS_futex, word, op, value, NULL, NULL, 0);
}

static uint32_t* used[2];

static int pairOf(const uint32_t* word) { return word == used[0] ? 0 : 1; }

static int set(const uint32_t* word) {
  if (word == (uint32_t*)&wide + 1) {
    return __atomic_load_n(&wide, __ATOMIC_ACQUIRE) != 0;
  }
  return __atomic_load_n(word, __ATOMIC_ACQUIRE) != 0;
}

static void* waiter(void* raw) {
  uint32_t* word = raw;
  while (!set(word)) {
    if (futex(word, FUTEX_WAIT_PRIVATE, 0) != 0) {
      if (errno != EAGAIN) {
        return word;
      }
      ++refused[pairOf(word)];
    }
  }
  return NULL;
}

static void* waker(void* raw) {
  uint32_t* word = raw;
  if (raw == (uint32_t*)&wide + 1) {
    uint64_t high = 0;
    memcpy((uint32_t*)&high + 1, &(uint32_t){1}, sizeof(uint32_t));
    __atomic_store_n(&wide, high, __ATOMIC_RELEASE);
  } else {
    __atomic_store_n(word, 1, __ATOMIC_RELEASE);
  }
  woke[pairOf(word)] = futex(word, FUTEX_WAKE_PRIVATE, 1);
  return NULL;
}

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "";
  const int pairs =
      strcmp(name, "one") == 0 || strcmp(name, "wide") == 0 ? 1 : 2;
  used[0] = &apart[0][0];
  used[1] = &apart[1][0];
  if (strcmp(name, "wide") == 0) {
    used[0] = (uint32_t*)&wide + 1;
  } else if (strcmp(name, "near") == 0) {
    used[0] = &words[0];
    used[1] = &words[1];
  } else if (pairs == 2 && strcmp(name, "two") != 0) {
    printf("unknown case %s\n", name);
    return 2;
  }
  pthread_t threads[4];
  for (size_t pair = 0; pair < (size_t)pairs; ++pair) {
    pthread_create(&threads[2 * pair], NULL, waiter, used[pair]);
    pthread_create(&threads[2 * pair + 1], NULL, waker, used[pair]);
  }
  int wrong = 0;
  for (int index = 0; index < 2 * pairs; ++index) {
    void* result = NULL;
    pthread_join(threads[index], &result);
    wrong += result != NULL;
  }
  for (int pair = 0; pair < pairs; ++pair) {
    printf("pair %d: refused %d, woke %ld\n", pair, refused[pair], woke[pair]);
  }
  return wrong;
}
