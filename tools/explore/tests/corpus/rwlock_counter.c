// Readers and writers of a shared tally under a pthread rwlock: two
// writers each add one, logging what they saw; main reads the tally
// meanwhile. Broken: the writers take the read lock, so both can be inside
// at once and one update is lost. main checks the tally: status 1.
#include <pthread.h>
#include <stdio.h>

static pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
static int tally;

static void* writer(void* arg) {
  const int number = *(const int*)arg;
#if VESK_FIXTURE_BROKEN
  pthread_rwlock_rdlock(&lock);
#else
  pthread_rwlock_wrlock(&lock);
#endif
  const int seen = tally;
  printf("writer %d saw %d\n", number, seen);
  tally = seen + 1;
  pthread_rwlock_unlock(&lock);
  return NULL;
}

int main(void) {
  pthread_t threads[2];
  int numbers[2] = {1, 2};
  pthread_create(&threads[0], NULL, writer, &numbers[0]);
  pthread_create(&threads[1], NULL, writer, &numbers[1]);
  pthread_rwlock_rdlock(&lock);
  const int seen = tally;
  pthread_rwlock_unlock(&lock);
  for (int index = 0; index < 2; ++index) {
    pthread_join(threads[index], NULL);
  }
  printf("main saw %d, tally %d\n", seen, tally);
  return tally == 2 ? 0 : 1;
}
