// Main prints a label that a worker fills: printf reads the string its %s
// names. The twin joins the worker first.
#include <pthread.h>
#include <stdio.h>

static char label[8] = "main";

static void* worker(void* unused) {
  label[0] = 'M';  // races
  return unused;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  if (!VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  printf("[%s]\n", label);  // races
  if (VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  return 0;
}
