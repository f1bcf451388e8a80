// Two workers each fill their slot of a table and add 1 to an eventfd;
// main reads the eventfd, which waits while its count is 0 and returns the
// count so far, then uses the table. Broken: main reads once and takes the
// table for complete, though the count it read may be 1; it aborts when a
// slot is still empty. Twin: main reads until the counts add up to 2.
#include <pthread.h>
#include <stdlib.h>

#include <sys/eventfd.h>

enum { kWorkers = 2 };

static int done;
static int table[kWorkers];

static void* worker(void* slot) {
  table[(int*)slot - table] = 1;
  eventfd_write(done, 1);
  return NULL;
}

int main(void) {
  done = eventfd(0, 0);
  if (done < 0) {
    return 2;
  }
  pthread_t threads[kWorkers];
  for (int index = 0; index < kWorkers; ++index) {
    pthread_create(&threads[index], NULL, worker, &table[index]);
  }
  eventfd_t finished = 0;
  do {
    eventfd_t count = 0;
    if (eventfd_read(done, &count) != 0) {
      return 2;
    }
    finished += count;
  } while (!VESK_FIXTURE_BROKEN && finished < kWorkers);
  for (int index = 0; index < kWorkers; ++index) {
    if (table[index] != 1) {
      abort();
    }
  }
  for (int index = 0; index < kWorkers; ++index) {
    pthread_join(threads[index], NULL);
  }
  return 0;
}
