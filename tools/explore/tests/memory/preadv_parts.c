// Main reads a file into two parts with preadv; a worker reads the second
// part. The twin joins the worker first.
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <sys/uio.h>

static char head[2];
static char tail[2];
static char seen;

static void* worker(void* unused) {
  seen = tail[1];  // races
  return unused;
}

int main(void) {
  FILE* file = tmpfile();
  const int fd = fileno(file);
  if (pwrite(fd, "abcd", 4, 0) != 4) {
    return 1;
  }
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  if (!VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  const struct iovec parts[] = {{head, sizeof head}, {tail, sizeof tail}};
  const ssize_t got = preadv(fd, parts, 2, 0);  // races
  if (VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  fclose(file);
  return got == 4 && seen != 'x' ? 0 : 1;
}
