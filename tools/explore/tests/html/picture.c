// For --html, three ways to fail that vesk-explore finds, by the first
// argument: `deadlock`, main and a worker take two mutexes in opposite
// orders, while a third thread joins the worker (it waits, but is not in
// the cycle); `race`, main reads what a worker writes, with no synchronisation
// between them; `wakeup`, a worker waits with `if` where it needs `while`,
// and a wake-up without a notify lets it on too early; `long`, no failure
// in a run of some thousand steps, more than a page shows, while a worker
// waits for its turn. Each first prints a
// line of HTML's special characters, which the page shows as text.
#include <assert.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

static pthread_mutex_t first = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t second = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t third = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int ready;
static int value;

static void* lockBoth(void* unused) {
  pthread_mutex_lock(&second);
  pthread_mutex_lock(&first);
  pthread_mutex_unlock(&first);
  pthread_mutex_unlock(&second);
  return unused;
}

static void* joiner(void* worker) {
  pthread_join(*(pthread_t*)worker, NULL);
  return NULL;
}

__attribute__((noinline)) static void publish(int number) { value = number; }

__attribute__((noinline)) static int peek(void) { return value; }

static void* writer(void* unused) {
  publish(42);
  return unused;
}

static void* waiter(void* unused) {
  pthread_mutex_lock(&first);
  if (!ready) {
    pthread_cond_wait(&changed, &first);
  }
  assert(ready);
  pthread_mutex_unlock(&first);
  return unused;
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  printf("<b>&amp; \"%s\"</b>\n", mode);
  fflush(stdout);
  pthread_t thread;
  if (strcmp(mode, "deadlock") == 0) {
    pthread_t worker;
    pthread_create(&worker, NULL, lockBoth, NULL);
    pthread_create(&thread, NULL, joiner, &worker);
    pthread_mutex_lock(&first);
    pthread_mutex_lock(&second);
    pthread_mutex_unlock(&second);
    pthread_mutex_unlock(&first);
  } else if (strcmp(mode, "long") == 0) {
    pthread_create(&thread, NULL, lockBoth, NULL);
    for (int round = 0; round < 3000; ++round) {
      pthread_mutex_lock(&third);
      pthread_mutex_unlock(&third);
    }
  } else if (strcmp(mode, "race") == 0) {
    pthread_create(&thread, NULL, writer, NULL);
    printf("%d\n", peek());
  } else {
    pthread_create(&thread, NULL, waiter, NULL);
    pthread_mutex_lock(&first);
    ready = 1;
    pthread_cond_signal(&changed);
    pthread_mutex_unlock(&first);
  }
  pthread_join(thread, NULL);
  return 0;
}
