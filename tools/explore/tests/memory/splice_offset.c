// Main moves a file's bytes into a pipe with splice, which moves the
// offset that a worker reads. The twin joins the worker first.
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

static off64_t offset;
static off64_t seen;

static void* worker(void* unused) {
  seen = offset;  // races
  return unused;
}

int main(void) {
  FILE* file = tmpfile();
  int ends[2];
  if (fputs("abcd", file) < 0 || fflush(file) != 0 || pipe(ends) != 0) {
    return 1;
  }
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  if (!VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  const ssize_t moved =
      splice(fileno(file), &offset, ends[1], NULL, 4, 0);  // races
  if (VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  close(ends[0]);
  close(ends[1]);
  fclose(file);
  return moved == 4 && seen <= offset ? 0 : 1;
}
