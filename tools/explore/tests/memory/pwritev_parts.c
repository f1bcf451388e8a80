// Main writes two parts to a file with pwritev; a worker fills the second
// part. The twin joins the worker first.
#include <pthread.h>
#include <stdio.h>

#include <sys/uio.h>

static char head[2] = "ab";
static char tail[2] = "cd";

static void* worker(void* unused) {
  tail[1] = 'D';  // races
  return unused;
}

int main(void) {
  FILE* file = tmpfile();
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  if (!VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  const struct iovec parts[] = {{head, sizeof head}, {tail, sizeof tail}};
  const ssize_t put = pwritev(fileno(file), parts, 2, 0);  // races
  if (VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  fclose(file);
  return put == 4 ? 0 : 1;
}
