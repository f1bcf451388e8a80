// A worker fills a value and then writes a character into a stream on
// memory; main asks the stream's position and reads the value only when
// the character is there: the stream's lock orders the write before the
// position that counts it. Broken: the worker fills the value after the
// write.
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>

static char text[16];
static FILE* stream;
static int value;

static void* worker(void* unused) {
  if (!VESK_FIXTURE_BROKEN) {
    value = 42;
  }
  fputc('x', stream);
  if (VESK_FIXTURE_BROKEN) {
    value = 42;  // races
  }
  return unused;
}

int main(void) {
  stream = fmemopen(text, sizeof text, "w");
  if (stream == NULL) {
    return 2;
  }
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  int seen = 0;
  if (ftell(stream) > 0) {
    seen = value;  // races
  }
  pthread_join(thread, NULL);
  fclose(stream);
  printf("%d\n", seen);
  return 0;
}
