// One line of main reads two elements of an array in a loop, waiting for a
// worker between them. Broken: the worker writes the second element after
// its post, so main's read of it, from the line that read the first one,
// races with that write; twin: before. Then many passes over the array with
// a synchronisation between passes, which the detector must not keep as
// that many accesses.
#include <pthread.h>
#include <semaphore.h>
#include <stdatomic.h>
#include <stdio.h>

enum { kPasses = 40, kCount = 4 };

static int data[kCount];
static atomic_int passes;
static sem_t posted;

static void* worker(void* unused) {
  if (!VESK_FIXTURE_BROKEN) {
    data[1] = 1;
  }
  sem_post(&posted);
  if (VESK_FIXTURE_BROKEN) {
    data[1] = 1;  // races
  }
  return unused;
}

int main(int argc, char** argv) {
  (void)argv;
  long sum = 0;
  sem_init(&posted, 0, 0);
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  // argc + 1 reads, in a loop the compiler cannot unroll into two lines.
  for (int index = 0; index < argc + 1; ++index) {
    sum += data[index];  // races
    if (index == 0) {
      sem_wait(&posted);
    }
  }
  pthread_join(thread, NULL);
  for (int pass = 0; pass < kPasses; ++pass) {
    for (int index = 0; index < kCount; ++index) {
      data[index] += index;
    }
    atomic_fetch_add(&passes, 1);
  }
  printf("%ld %d\n", sum, atomic_load(&passes));
  return 0;
}
