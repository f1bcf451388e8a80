// A bounded queue of two slots on two counting semaphores (free slots,
// stored items) and a mutex: one producer stores 1..3, one consumer sums
// them. Broken: the producer posts `items` before it stores the item, so
// the consumer may take a slot not yet written. main checks the sum.
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>

enum { kSlots = 2, kItems = 3 };

static int ring[kSlots];
static int head;
static int tail;
static sem_t slots;
static sem_t items;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static void put(int value) {
  sem_wait(&slots);
#if VESK_FIXTURE_BROKEN
  sem_post(&items);
#endif
  pthread_mutex_lock(&lock);
  ring[tail] = value;
  tail = (tail + 1) % kSlots;
  pthread_mutex_unlock(&lock);
#if !VESK_FIXTURE_BROKEN
  sem_post(&items);
#endif
}

static int take(void) {
  sem_wait(&items);
  pthread_mutex_lock(&lock);
  const int value = ring[head];
  ring[head] = 0;
  head = (head + 1) % kSlots;
  pthread_mutex_unlock(&lock);
  sem_post(&slots);
  return value;
}

static void* producer(void* arg) {
  (void)arg;
  for (int value = 1; value <= kItems; ++value) {
    put(value);
  }
  return NULL;
}

static void* consumer(void* arg) {
  int* sum = arg;
  for (int count = 0; count < kItems; ++count) {
    *sum += take();
  }
  return NULL;
}

int main(void) {
  sem_init(&slots, 0, kSlots);
  sem_init(&items, 0, 0);
  int sum = 0;
  pthread_t threads[2];
  pthread_create(&threads[0], NULL, producer, NULL);
  pthread_create(&threads[1], NULL, consumer, &sum);
  pthread_join(threads[0], NULL);
  pthread_join(threads[1], NULL);
  sem_destroy(&items);
  sem_destroy(&slots);
  printf("sum %d\n", sum);
  return sum == 6 ? 0 : 1;
}
