// Main puts the message of an unknown error number into a buffer that a
// worker reads. Broken: main does so before it joins the worker; twin:
// after. Built as POSIX's strerror_r and, with _GNU_SOURCE, as GNU's, which
// writes the buffer for a number it does not know.
#include <pthread.h>
#include <stdio.h>
#include <string.h>

static char message[64];

static void* worker(void* unused) {
  (void)unused;
  return message[0] != '\0' ? message : NULL;  // races
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  if (!VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  (void)strerror_r(12345, message, sizeof message);  // races
  if (VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  puts(message);
  return 0;
}
