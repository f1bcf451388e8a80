// A writer appends a record to a journal, a header and then its body, each
// half under the journal's lock; a quitter ends the program with exit(0)
// while main may still be at work on the journal. exit's handler,
// registered by main, checks that the journal holds no header without its
// body, while the other threads may still run: it exits with status 3 on a
// torn record. Twin: the quitter joins the writer first. Broken: it does
// not, and may exit between the halves.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int headers;
static int bodies;
static int notes;

static void append(int* count) {
  pthread_mutex_lock(&lock);
  ++*count;
  pthread_mutex_unlock(&lock);
}

static void* writer(void* arg) {
  append(&headers);
  append(&bodies);
  return arg;
}

static void* quitter(void* arg) {
#if !VESK_FIXTURE_BROKEN
  pthread_join(*(pthread_t*)arg, NULL);
#endif
  (void)arg;
  exit(0);
}

static void checkJournal(void) {
  pthread_mutex_lock(&lock);
  const int torn = headers != bodies;
  printf("journal: %d headers, %d bodies, %d notes\n", headers, bodies, notes);
  pthread_mutex_unlock(&lock);
  if (torn) {
    fflush(stdout);
    _exit(3);
  }
}

int main(void) {
  atexit(checkJournal);
  pthread_t threads[2];
  pthread_create(&threads[0], NULL, writer, NULL);
  pthread_create(&threads[1], NULL, quitter, &threads[0]);
  append(&notes);
  // The quitter ends the process; main waits for ever.
  pthread_join(threads[1], NULL);
  return 1;
}
