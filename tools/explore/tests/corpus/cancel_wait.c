// A consumer waits on a condition for items; at shutdown main cancels it,
// as a pool cancels an idle worker, and then takes the queue's mutex to
// count what is left. A cancel in pthread_cond_wait acts with the mutex
// held again, so the consumer pushes a cleanup handler that unlocks it.
// Broken: it has none: the cancelled consumer ends holding the mutex, and
// main waits for it for ever: a deadlock.
#include <pthread.h>
#include <stdio.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t ready = PTHREAD_COND_INITIALIZER;
static int items;
static int consumed;

#if !VESK_FIXTURE_BROKEN
static void unlock(void* mutex) { pthread_mutex_unlock(mutex); }
#endif

static void* consumer(void* unused) {
  (void)unused;
  pthread_mutex_lock(&lock);
#if !VESK_FIXTURE_BROKEN
  pthread_cleanup_push(unlock, &lock);
#endif
  for (;;) {
    while (items == 0) {
      pthread_cond_wait(&ready, &lock);
    }
    --items;
    ++consumed;
  }
#if !VESK_FIXTURE_BROKEN
  pthread_cleanup_pop(0);
#endif
  return NULL;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, consumer, NULL);
  for (int item = 0; item < 2; ++item) {
    pthread_mutex_lock(&lock);
    ++items;
    pthread_cond_signal(&ready);
    pthread_mutex_unlock(&lock);
  }
  pthread_cancel(thread);
  void* result = NULL;
  pthread_join(thread, &result);
  pthread_mutex_lock(&lock);
  printf("consumed %d, left %d\n", consumed, items);
  const int whole = consumed + items == 2;
  pthread_mutex_unlock(&lock);
  return whole && result == PTHREAD_CANCELED ? 0 : 1;
}
