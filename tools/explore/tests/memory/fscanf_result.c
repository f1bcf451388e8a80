// Main reads a word from a stream with fscanf into a buffer a worker
// reads. The twin joins the worker first.
#include <pthread.h>
#include <stdio.h>

static char word[8];
static char seen;

static void* worker(void* unused) {
  seen = word[2];  // races
  return unused;
}

int main(void) {
  char text[] = "word";
  FILE* stream = fmemopen(text, sizeof text - 1, "r");
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  if (!VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  const int parsed = fscanf(stream, "%7s", word);  // races
  if (VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  fclose(stream);
  return parsed == 1 && seen != 'x' ? 0 : 1;
}
