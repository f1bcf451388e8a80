// A worker writes two counters that main reads, each a race of its own.
// Broken: neither side takes the lock. Nothing else goes wrong: under
// --races report the exploration goes on to its end and lists each race
// once.
#include <pthread.h>
#include <stdio.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int first;
static int second;

static void* worker(void* unused) {
  if (!VESK_FIXTURE_BROKEN) {
    pthread_mutex_lock(&lock);
  }
  first = 1;   // races
  second = 2;  // races
  if (!VESK_FIXTURE_BROKEN) {
    pthread_mutex_unlock(&lock);
  }
  return unused;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  if (!VESK_FIXTURE_BROKEN) {
    pthread_mutex_lock(&lock);
  }
  const int sum = first + second;  // races
  if (!VESK_FIXTURE_BROKEN) {
    pthread_mutex_unlock(&lock);
  }
  pthread_join(thread, NULL);
  printf("%d\n", sum);
  return 0;
}
