// Main prints a label that a worker fills to a descriptor with dprintf,
// which reads the string its %s names. The twin joins the worker first.
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

static char label[8] = "main";

static void* worker(void* unused) {
  label[0] = 'M';  // races
  return unused;
}

int main(void) {
  const int out = open("/dev/null", O_WRONLY);
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  if (!VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  const int printed = dprintf(out, "[%s]\n", label);  // races
  if (VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  close(out);
  return printed == 7 ? 0 : 1;
}
