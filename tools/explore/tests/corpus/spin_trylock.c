// A producer and a consumer share a stock under a spin lock made of
// pthread_mutex_trylock and sched_yield; the consumer retries until it
// has taken two items. Broken: take() returns on an empty stock without
// letting the lock go, and both threads spin on it for good.
#include <pthread.h>
#include <sched.h>
#include <stdio.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int stock;

static void acquire(void) {
  while (pthread_mutex_trylock(&lock) != 0) {
    sched_yield();
  }
}

static int take(void) {
  acquire();
  if (stock == 0) {
#if !VESK_FIXTURE_BROKEN
    pthread_mutex_unlock(&lock);
#endif
    return -1;
  }
  --stock;
  pthread_mutex_unlock(&lock);
  return 0;
}

static void* consumer(void* unused) {
  for (int taken = 0; taken < 2; ++taken) {
    while (take() != 0) {
      sched_yield();
    }
  }
  return unused;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, consumer, NULL);
  for (int made = 0; made < 2; ++made) {
    acquire();
    ++stock;
    pthread_mutex_unlock(&lock);
  }
  pthread_join(thread, NULL);
  printf("stock=%d\n", stock);
  return stock == 0 ? 0 : 1;
}
