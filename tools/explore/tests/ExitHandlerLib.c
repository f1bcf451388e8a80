// A library whose constructor, run before the explorer's runtime's,
// registers an exit handler that logs under the library's lock: the
// handler would run after the end of the process.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

pthread_mutex_t libraryLock = PTHREAD_MUTEX_INITIALIZER;

static void libraryAtExit(void) {
  pthread_mutex_lock(&libraryLock);
  printf("library handler\n");
  pthread_mutex_unlock(&libraryLock);
}

__attribute__((constructor)) static void libraryStart(void) {
  atexit(libraryAtExit);
}
