// A worker writes into a heap block that main frees. Broken: main frees
// it before it joins the worker, so the release, a write of the whole
// block, is unordered with the worker's write; twin: main joins first.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

static void* worker(void* block) {
  *(int*)block = 1;  // races
  return NULL;
}

int main(void) {
  int* block = malloc(4 * sizeof *block);
  if (block == NULL) {
    return 1;
  }
  pthread_t thread;
  pthread_create(&thread, NULL, worker, block);
  if (VESK_FIXTURE_BROKEN) {
    free(block);  // races
    pthread_join(thread, NULL);
  } else {
    pthread_join(thread, NULL);
    free(block);
  }
  puts("done");
  return 0;
}
