// A correct bounded buffer: P producers put N items each into a buffer of
// C places, Q consumers take them, a mutex and two conditions (not full,
// not empty). Prints the sum of what was taken.
//
//   BoundedBuffer P Q N C
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

enum { kMostPlaces = 8, kMostThreads = 8 };

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t notFull = PTHREAD_COND_INITIALIZER;
static pthread_cond_t notEmpty = PTHREAD_COND_INITIALIZER;
static int places[kMostPlaces];
static int capacity;
// Index of the oldest item; the used items follow it, wrapping at capacity.
static int head;
static int used;
static int items;
// Items not yet taken by any consumer; 0 tells the consumers to end.
static int takesLeft;
static long sum;
static int numbers[kMostThreads];

static void* produce(void* raw) {
  // With 3 items each, producer 1 starts at 3 and puts in the values 4, 5 and 6.
  const int first = *(const int*)raw * items;
  for (int item = first; item < first + items; ++item) {
    pthread_mutex_lock(&lock);
    // Tested again after each wake-up, since another producer may have filled the place first.
    while (used == capacity) {
      pthread_cond_wait(&notFull, &lock);
    }
    // With capacity 3, head 2 and 2 used, the next free place is (2 + 2) % 3 = 1.
    places[(head + used) % capacity] = item + 1;
    ++used;
    pthread_cond_signal(&notEmpty);
    pthread_mutex_unlock(&lock);
  }
  return NULL;
}

static void* consume(void* unused) {
  (void)unused;
  for (;;) {
    pthread_mutex_lock(&lock);
    while (used == 0 && takesLeft > 0) {
      pthread_cond_wait(&notEmpty, &lock);
    }
    if (takesLeft == 0) {
      pthread_cond_broadcast(&notEmpty);
      pthread_mutex_unlock(&lock);
      return NULL;
    }
    sum += places[head];
    head = (head + 1) % capacity;
    --used;
    --takesLeft;
    pthread_cond_signal(&notFull);
    if (takesLeft == 0) {
      // No more items will come to wake the consumers still waiting, so the one that takes the
      // last item wakes them all; otherwise they would wait for ever and main's join with them.
      pthread_cond_broadcast(&notEmpty);
    }
    pthread_mutex_unlock(&lock);
  }
}

int main(int argc, char** argv) {
  if (argc != 5) {
    return 2;
  }
  const int producers = atoi(argv[1]);
  const int consumers = atoi(argv[2]);
  items = atoi(argv[3]);
  capacity = atoi(argv[4]);
  if (producers < 1 || consumers < 1 || producers + consumers > kMostThreads ||
      capacity < 1 || capacity > kMostPlaces || items < 0) {
    return 2;
  }
  takesLeft = producers * items;
  pthread_t threads[kMostThreads];
  for (int index = 0; index < producers + consumers; ++index) {
    numbers[index] = index;
    pthread_create(&threads[index], NULL, index < producers ? produce : consume,
                   &numbers[index]);
  }
  for (int index = 0; index < producers + consumers; ++index) {
    pthread_join(threads[index], NULL);
  }
  printf("sum %ld\n", sum);
  // The values are 1 to P * N, each taken once: 2 producers with 3 items give 6 * 7 / 2 = 21.
  return sum == (long)producers * items * (producers * items + 1) / 2 ? 0 : 1;
}
