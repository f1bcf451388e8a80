// For --trace: main holds a mutex while the worker tries it (EBUSY) and
// posts a semaphore that main then takes; main joins it. All in the
// default schedule. trace.sh finds the lines of the calls by their text.
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int busy;
static sem_t done;

static void* worker(void* unused) {
  busy = pthread_mutex_trylock(&lock) != 0;
  sem_post(&done);
  return unused;
}

int main(void) {
  pthread_t thread;
  sem_init(&done, 0, 0);
  pthread_mutex_lock(&lock);
  pthread_create(&thread, NULL, worker, NULL);
  pthread_join(thread, NULL);
  sem_wait(&done);
  pthread_mutex_unlock(&lock);
  printf("busy %d\n", busy);
  return 0;
}
