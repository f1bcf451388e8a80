// Main copies a file with sendfile, which moves the offset that a worker
// reads. The twin joins the worker first.
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <sys/sendfile.h>

static off_t offset;
static off_t seen;

static void* worker(void* unused) {
  seen = offset;  // races
  return unused;
}

int main(void) {
  FILE* file = tmpfile();
  const int in = fileno(file);
  const int out = open("/dev/null", O_WRONLY);
  if (write(in, "abcd", 4) != 4 || out < 0) {
    return 1;
  }
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  if (!VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  const ssize_t sent = sendfile(out, in, &offset, 4);  // races
  if (VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  close(out);
  fclose(file);
  return sent == 4 && seen <= offset ? 0 : 1;
}
