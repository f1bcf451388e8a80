// Main formats a line into a buffer with snprintf; a worker reads the
// buffer. The twin joins the worker first.
#include <pthread.h>
#include <stdio.h>

static char text[16];
static char seen;

static void* worker(void* unused) {
  seen = text[1];  // races
  return unused;
}

int main(int argc, char** argv) {
  (void)argv;
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  if (!VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  snprintf(text, sizeof text, "%d", argc + 41);  // races
  if (VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  return seen == 'x';
}
