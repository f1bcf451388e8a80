// One thread writes a, then b; the other reads them and expects either
// none or both of the writes. Broken: no lock around either side.
#include <assert.h>
#include <pthread.h>
#include <stdio.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int a;
static int b;

static void* writer(void* unused) {
  (void)unused;
  if (!VESK_FIXTURE_BROKEN) {
    pthread_mutex_lock(&lock);
  }
  a = 1;  // races
  b = -1;
  if (!VESK_FIXTURE_BROKEN) {
    pthread_mutex_unlock(&lock);
  }
  return NULL;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, writer, NULL);
  if (!VESK_FIXTURE_BROKEN) {
    pthread_mutex_lock(&lock);
  }
  const int x = a;  // races
  const int y = b;
  if (!VESK_FIXTURE_BROKEN) {
    pthread_mutex_unlock(&lock);
  }
  assert((x == 0 && y == 0) || (x == 1 && y == -1));
  pthread_join(thread, NULL);
  printf("%d %d\n", x, y);
  return 0;
}
