// main logs a line under a lock and returns without joining a worker that
// logs one too. The end of the process may cut the worker off after its
// start, while it waits for the lock main holds: under a preemption bound
// that run is reached only by starting the worker at a point where main
// holds the lock, main's own run of turns before the end.
#include <pthread.h>
#include <stdio.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static void logLine(const char* line) {
  pthread_mutex_lock(&lock);
  printf("%s\n", line);
  pthread_mutex_unlock(&lock);
}

static void* worker(void* arg) {
  logLine("worker");
  return arg;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  logLine("main");
  return 0;
}
