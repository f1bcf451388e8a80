// A thread uses a shared buffer while it is there; another takes it away.
// Broken: the test, the use and the clearing take no lock.
#include <pthread.h>
#include <stdio.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int value = 42;
static int* shared = &value;

static void* clear(void* unused) {
  (void)unused;
  if (!VESK_FIXTURE_BROKEN) {
    pthread_mutex_lock(&lock);
  }
  shared = NULL;  // races
  if (!VESK_FIXTURE_BROKEN) {
    pthread_mutex_unlock(&lock);
  }
  return NULL;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, clear, NULL);
  int seen = 0;
  if (!VESK_FIXTURE_BROKEN) {
    pthread_mutex_lock(&lock);
  }
  if (shared != NULL) {
    seen = *shared;  // races
  }
  if (!VESK_FIXTURE_BROKEN) {
    pthread_mutex_unlock(&lock);
  }
  pthread_join(thread, NULL);
  printf("%d\n", seen);
  return 0;
}
