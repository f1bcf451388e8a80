// C11 <threads.h> calls, one case per run as named by the argument; each
// checks what the calls return and exits 1 when a result is wrong.
#include <stdio.h>
#include <string.h>
#include <threads.h>
#include <time.h>

static mtx_t mutex;
static cnd_t cond;
// Read and written with the mutex held.
static int released;

// Returns 1 for a failed check, so that main can add up the results.
static int expect(int ok, const char* what) {
  if (!ok) {
    printf("wrong: %s\n", what);
  }
  return ok ? 0 : 1;
}

// An absolute time, which is what mtx_timedlock and cnd_timedwait take, not a duration.
static struct timespec inAnHour(void) {
  struct timespec time;
  timespec_get(&time, TIME_UTC);
  time.tv_sec += 3600;
  return time;
}

static int holdAnHour(void* unused) {
  (void)unused;
  mtx_lock(&mutex);
  // Two hours, so the lock outlasts the one-hour deadline that main sets about a second after the
  // start.
  thrd_sleep(&(struct timespec){.tv_sec = 7200}, NULL);
  mtx_unlock(&mutex);
  return 0;
}

static int waitReleased(void* unused) {
  (void)unused;
  mtx_lock(&mutex);
  // The flag covers both a wake-up without a broadcast and a thread that gets here only after the
  // broadcast.
  while (!released) {
    cnd_wait(&cond, &mutex);
  }
  mtx_unlock(&mutex);
  return 0;
}

static int exitWith(void* value) {
  thrd_yield();
  thrd_exit(*(int*)value);
}

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "";
  // mtx_timedlock needs a mutex made with mtx_timed.
  mtx_init(&mutex, mtx_timed);
  cnd_init(&cond);
  thrd_t threads[2];
  int wrong = 0;
  if (strcmp(name, "timed") == 0) {
    // A lock held for two hours: trylock is busy, a timed lock times out
    // after an hour, and so does a timed wait nobody signals.
    thrd_create(&threads[0], holdAnHour, NULL);
    // Gives the new thread time to take the mutex before it is tried.
    thrd_sleep(&(struct timespec){.tv_sec = 1}, NULL);
    wrong += expect(mtx_trylock(&mutex) == thrd_busy, "trylock busy");
    struct timespec deadline = inAnHour();
    wrong += expect(mtx_timedlock(&mutex, &deadline) == thrd_timedout,
                    "timedlock timed out");
    thrd_join(threads[0], NULL);
    // On success main now holds the mutex, as cnd_timedwait below requires.
    wrong += expect(mtx_trylock(&mutex) == thrd_success, "trylock free");
    deadline = inAnHour();
    int waited = thrd_success;
    // A return of thrd_success here is a spurious wake-up, as nobody signals. Waiting again with
    // the same absolute deadline does not lengthen the hour.
    while (waited == thrd_success) {
      waited = cnd_timedwait(&cond, &mutex, &deadline);
    }
    wrong += expect(waited == thrd_timedout, "timedwait timed out");
    struct timespec now;
    timespec_get(&now, TIME_UTC);
    wrong += expect(now.tv_sec >= deadline.tv_sec, "the hour passed");
    mtx_unlock(&mutex);
  } else if (strcmp(name, "broadcast") == 0) {
    for (int index = 0; index < 2; ++index) {
      thrd_create(&threads[index], waitReleased, NULL);
    }
    thrd_sleep(&(struct timespec){.tv_sec = 1}, NULL);
    mtx_lock(&mutex);
    released = 1;
    cnd_broadcast(&cond);
    mtx_unlock(&mutex);
    for (int index = 0; index < 2; ++index) {
      thrd_join(threads[index], NULL);
    }
  } else if (strcmp(name, "exit") == 0) {
    int value = 7;
    int result = 0;
    thrd_create(&threads[0], exitWith, &value);
    // The join also keeps value alive for as long as the thread may read it.
    thrd_join(threads[0], &result);
    wrong += expect(result == 7, "thrd_exit's result");
  } else if (strcmp(name, "recursive") == 0) {
    mtx_t recursive;
    mtx_init(&recursive, mtx_plain | mtx_recursive);
    mtx_lock(&recursive);
    // The second lock by the same thread adds a level, hence the two unlocks that follow.
    wrong += expect(mtx_trylock(&recursive) == thrd_success, "locked again");
    mtx_unlock(&recursive);
    mtx_unlock(&recursive);
    mtx_destroy(&recursive);
  } else if (strcmp(name, "destroy-held") == 0) {
    mtx_lock(&mutex);
    mtx_destroy(&mutex);
  } else {
    printf("unknown case %s\n", name);
    // Kept apart from the status 1 of a single failed check.
    return 2;
  }
  cnd_destroy(&cond);
  mtx_destroy(&mutex);
  return wrong;
}
