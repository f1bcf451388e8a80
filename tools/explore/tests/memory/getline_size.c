// Main reads a line with getline, which writes the buffer's size that a
// worker reads. The twin joins the worker first.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

static char* line;
static size_t size;
static size_t seen;

static void* worker(void* unused) {
  seen = size;  // races
  return unused;
}

int main(void) {
  char text[] = "a line\n";
  FILE* stream = fmemopen(text, sizeof text - 1, "r");
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  if (!VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  const ssize_t length = getline(&line, &size, stream);  // races
  if (VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  fclose(stream);
  free(line);
  return length == 7 && seen <= size ? 0 : 1;
}
