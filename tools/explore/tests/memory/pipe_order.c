// A producer fills a value and then writes a byte into a pipe; the
// consumer reads the byte, waiting for it, and then reads the value, which
// the pipe orders after its write. Broken: the producer writes the value
// after the byte, so that the pipe orders nothing of it.
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

static int pipeFds[2];
static int value;

static void* producer(void* unused) {
  if (!VESK_FIXTURE_BROKEN) {
    value = 42;
  }
  const char byte = 'x';
  if (write(pipeFds[1], &byte, 1) != 1) {
    return (void*)1;
  }
  if (VESK_FIXTURE_BROKEN) {
    value = 42;  // races
  }
  return unused;
}

int main(void) {
  if (pipe(pipeFds) != 0) {
    return 2;
  }
  pthread_t thread;
  pthread_create(&thread, NULL, producer, NULL);
  char byte = 0;
  if (read(pipeFds[0], &byte, 1) != 1) {
    return 2;
  }
  printf("%d\n", value);  // races
  pthread_join(thread, NULL);
  return 0;
}
