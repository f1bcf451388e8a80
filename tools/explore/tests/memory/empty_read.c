// Main fills a value after it has started a worker and then reads a pipe
// that nothing was written to yet, without waiting; the worker writes a
// byte into the pipe and reads the value. The read that finds the pipe
// empty orders nothing: the race shows in the first schedule, where main's
// read comes before the write.
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

static int pipeFds[2];
static int value;

static void* worker(void* unused) {
  const char byte = 'x';
  if (write(pipeFds[1], &byte, 1) != 1) {
    return (void*)1;
  }
  printf("%d\n", value);  // races
  return unused;
}

int main(void) {
  if (pipe2(pipeFds, O_NONBLOCK) != 0) {
    return 2;
  }
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  value = 42;  // races
  char byte = 0;
  const ssize_t got = read(pipeFds[0], &byte, 1);
  pthread_join(thread, NULL);
  return got == 1 || got == -1 ? 0 : 2;
}
