// Main parses a number with sscanf into a variable a worker reads. The
// twin joins the worker first.
#include <pthread.h>
#include <stdio.h>

static int number;
static int seen;

static void* worker(void* unused) {
  seen = number;  // races
  return unused;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  if (!VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  const int parsed = sscanf("42", "%d", &number);  // races
  if (VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  return parsed == 1 && seen != 1 ? 0 : 1;
}
