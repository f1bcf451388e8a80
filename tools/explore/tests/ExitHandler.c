// main returns while a worker may hold the lock of a library whose exit
// handler takes it: the end of the process comes before that handler, in
// a process restored between runs and in a fresh one alike.
#include <pthread.h>
#include <stdio.h>

extern pthread_mutex_t libraryLock;

static void* worker(void* arg) {
  pthread_mutex_lock(&libraryLock);
  printf("worker\n");
  pthread_mutex_unlock(&libraryLock);
  return arg;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  printf("main\n");
  return 0;
}
