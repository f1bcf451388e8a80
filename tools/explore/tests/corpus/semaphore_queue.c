// A ring of two slots between one producer and one consumer on two
// counting semaphores (free slots, stored items), which is all the
// ordering a single producer and a single consumer need: the producer
// stores 1..3, the consumer sums them. Broken: the producer posts `items`
// before it stores the item, so the consumer may take a slot not yet
// written. main checks the sum.
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>

enum { kSlots = 2, kItems = 3 };

static int ring[kSlots];
static sem_t slots;
static sem_t items;

static void* producer(void* arg) {
  (void)arg;
  for (int value = 1; value <= kItems; ++value) {
    sem_wait(&slots);
#if VESK_FIXTURE_BROKEN
    sem_post(&items);
    ring[value % kSlots] = value;
#else
    ring[value % kSlots] = value;
    sem_post(&items);
#endif
  }
  return NULL;
}

static void* consumer(void* arg) {
  int* sum = arg;
  for (int count = 1; count <= kItems; ++count) {
    sem_wait(&items);
    *sum += ring[count % kSlots];
    ring[count % kSlots] = 0;
    sem_post(&slots);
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
