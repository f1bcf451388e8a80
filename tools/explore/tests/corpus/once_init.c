// Two threads use a table made on first use. Twin: pthread_once makes it.
// Broken: a hand-rolled check of a flag, then the lock, without checking
// again under it: both threads can make the table. main counts the makes.
#include <pthread.h>
#include <stdio.h>

static int makes;
static int table[4];

static void makeTable(void) {
  printf("making the table\n");
  for (int index = 0; index < 4; ++index) {
    table[index] = index * index;
  }
  ++makes;
}

#if VESK_FIXTURE_BROKEN
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int made;

static void ensureTable(void) {
  if (!made) {
    pthread_mutex_lock(&lock);
    makeTable();
    made = 1;
    pthread_mutex_unlock(&lock);
  }
}
#else
static pthread_once_t once = PTHREAD_ONCE_INIT;

static void ensureTable(void) { pthread_once(&once, makeTable); }
#endif

static void* user(void* arg) {
  (void)arg;
  ensureTable();
  printf("table[3] = %d\n", table[3]);
  return NULL;
}

int main(void) {
  pthread_t threads[2];
  for (int index = 0; index < 2; ++index) {
    pthread_create(&threads[index], NULL, user, NULL);
  }
  for (int index = 0; index < 2; ++index) {
    pthread_join(threads[index], NULL);
  }
  return makes == 1 ? 0 : 1;
}
