// A producer writes a line into a pipe that the consumer reads. Built with
// VESK_FIXTURE_BROKEN 1, the consumer reads before the producer has run: a
// read that would block on a pipe only the producer fills, which waits for
// the producer's write instead of blocking the run. Twin: the consumer
// joins the producer first, so the line is there.
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

static int pipeFds[2];

static void* producer(void* unused) {
  (void)unused;
  const char line[] = "hello\n";
  if (write(pipeFds[1], line, sizeof line - 1) != (ssize_t)(sizeof line - 1)) {
    return (void*)1;
  }
  return NULL;
}

int main(void) {
  if (pipe(pipeFds) != 0) {
    return 1;
  }
  pthread_t thread;
  pthread_create(&thread, NULL, producer, NULL);
#if !VESK_FIXTURE_BROKEN
  pthread_join(thread, NULL);
#endif
  char buffer[16];
  const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
#if VESK_FIXTURE_BROKEN
  pthread_join(thread, NULL);
#endif
  printf("read %zd bytes\n", got);
  return got == 6 ? 0 : 1;
}
