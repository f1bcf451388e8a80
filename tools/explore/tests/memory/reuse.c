// Two threads that share nothing but the allocator: with one arena, the
// block one of them frees (or leaves behind when realloc moves it) is the
// next one the other gets. No data race.
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

enum { kCount = 64 };

static void* use(void* unused) {
  (void)unused;
  int* block = malloc(16);
  if (block == NULL) {
    return NULL;
  }
  block[0] = 1;
  int* grown = realloc(block, kCount * sizeof *grown);
  if (grown == NULL) {
    free(block);
    return NULL;
  }
  for (int index = 0; index < kCount; ++index) {
    grown[index] = index;
  }
  printf("%p\n", (void*)grown);
  free(grown);
  return NULL;
}

int main(void) {
  mallopt(M_ARENA_MAX, 1);
  pthread_t threads[2];
  for (int index = 0; index < 2; ++index) {
    pthread_create(&threads[index], NULL, use, NULL);
  }
  for (int index = 0; index < 2; ++index) {
    pthread_join(threads[index], NULL);
  }
  return 0;
}
