// A worker writes a pair, a then b, while main writes the pair to a pipe
// and reads it back: either none or both of the writes. Broken: no join
// before the write. The race detector sees write's reads of the buffer as
// it sees the plain accesses.
#include <assert.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

struct Pair {
  int a;
  int b;
};

static struct Pair shared;

static void* writer(void* unused) {
  (void)unused;
  shared.a = 1;  // races
  shared.b = -1;
  return NULL;
}

int main(void) {
  int fds[2];
  if (pipe(fds) != 0) {
    return 1;
  }
  pthread_t thread;
  pthread_create(&thread, NULL, writer, NULL);
  if (!VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  const ssize_t sent = write(fds[1], &shared, sizeof shared);  // races
  struct Pair copy;
  const ssize_t got = read(fds[0], &copy, sizeof copy);
  assert(sent == (ssize_t)sizeof shared && got == (ssize_t)sizeof copy);
  assert((copy.a == 0 && copy.b == 0) || (copy.a == 1 && copy.b == -1));
  if (VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  printf("%d %d\n", copy.a, copy.b);
  return 0;
}
