// Main reads a pair from a stream into a buffer that a worker reads, a
// then b, and expects either none or both of the pair. Broken: no lock
// around either side. The race detector sees fread's writes of the
// buffer as it sees the plain accesses.
#include <assert.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

struct Pair {
  int a;
  int b;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct Pair shared;

static void* reader(void* unused) {
  (void)unused;
  if (!VESK_FIXTURE_BROKEN) {
    pthread_mutex_lock(&lock);
  }
  const int a = shared.a;  // races
  const int b = shared.b;
  if (!VESK_FIXTURE_BROKEN) {
    pthread_mutex_unlock(&lock);
  }
  assert((a == 0 && b == 0) || (a == 1 && b == -1));
  return NULL;
}

int main(void) {
  int fds[2];
  const struct Pair pair = {1, -1};
  if (pipe(fds) != 0 || write(fds[1], &pair, sizeof pair) != sizeof pair) {
    return 1;
  }
  close(fds[1]);
  FILE* stream = fdopen(fds[0], "r");
  if (stream == NULL) {
    return 1;
  }
  pthread_t thread;
  pthread_create(&thread, NULL, reader, NULL);
  if (!VESK_FIXTURE_BROKEN) {
    pthread_mutex_lock(&lock);
  }
  const size_t got = fread(&shared, sizeof shared, 1, stream);  // races
  if (!VESK_FIXTURE_BROKEN) {
    pthread_mutex_unlock(&lock);
  }
  pthread_join(thread, NULL);
  fclose(stream);
  printf("%zu\n", got);
  return 0;
}
