// Two workers each take a ticket from a counter in a page of shared
// anonymous memory, mapped by a static constructor before main (so that
// children the program forks would share it), and fill the slot their
// ticket names. Broken: a worker reads the counter and writes it back
// under two holds of the lock, so both may take the same ticket and one
// slot stays empty (status 3). Twin: one hold. Every run must start with
// the counter at 0, as the program does; from 2, no ticket has a slot.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <sys/mman.h>

enum { kWorkers = 2 };

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int* tickets;
static int slots[kWorkers];

__attribute__((constructor)) static void mapTickets(void) {
  void* page = mmap(NULL, sizeof *tickets, PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  tickets = page == MAP_FAILED ? NULL : page;
}

static void* work(void* unused) {
  pthread_mutex_lock(&lock);
  const int ticket = *tickets;
#if VESK_FIXTURE_BROKEN
  pthread_mutex_unlock(&lock);
  pthread_mutex_lock(&lock);
#endif
  *tickets = ticket + 1;
  pthread_mutex_unlock(&lock);
  if (ticket < 0 || ticket >= kWorkers) {
    fprintf(stderr, "shared_tickets: ticket %d has no slot\n", ticket);
    exit(4);
  }
  pthread_mutex_lock(&lock);
  ++slots[ticket];
  pthread_mutex_unlock(&lock);
  return unused;
}

int main(void) {
  if (tickets == NULL) {
    return 2;
  }
  pthread_t workers[kWorkers];
  for (int i = 0; i < kWorkers; ++i) {
    pthread_create(&workers[i], NULL, work, NULL);
  }
  for (int i = 0; i < kWorkers; ++i) {
    pthread_join(workers[i], NULL);
  }
  printf("slots %d %d\n", slots[0], slots[1]);
  return slots[0] == 1 && slots[1] == 1 ? 0 : 3;
}
