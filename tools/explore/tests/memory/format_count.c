// Main prints with a %n that stores the count into a variable a worker
// reads. The twin joins the worker first.
#include <pthread.h>
#include <stdio.h>

static int count;
static int seen;

static void* worker(void* unused) {
  seen = count;  // races
  return unused;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  if (!VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  printf("%d%n\n", 42, &count);  // races
  if (VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  return seen;
}
