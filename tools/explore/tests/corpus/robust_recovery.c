// Appenders add records to a shared log under a robust mutex; one of them
// ends in the middle of a record, holding the mutex, as a thread of a
// robust design may die. The next thread to lock gets EOWNERDEAD, repairs
// the half-written record and marks the mutex consistent. Broken: it
// repairs the record but never calls pthread_mutex_consistent, so its
// unlock leaves the mutex unrecoverable and the next lock gets
// ENOTRECOVERABLE: status 1.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

static pthread_mutex_t lock;
static int records;
static int begun;  // a record is being written
static int lost;

static int lockLog(void) {
  const int answer = pthread_mutex_lock(&lock);
  if (answer != EOWNERDEAD) {
    return answer;
  }
  if (begun) {
    begun = 0;
    printf("repaired a half-written record\n");
  }
#if !VESK_FIXTURE_BROKEN
  pthread_mutex_consistent(&lock);
#endif
  return 0;
}

static void* appender(void* dies) {
  const int answer = lockLog();
  if (answer != 0) {
    printf("the log is lost: %s\n", strerror(answer));
    lost = 1;
    return NULL;
  }
  begun = 1;
  if (dies != NULL) {
    pthread_exit(NULL);
  }
  ++records;
  begun = 0;
  pthread_mutex_unlock(&lock);
  return NULL;
}

int main(void) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&lock, &attributes);
  pthread_mutexattr_destroy(&attributes);
  static int dies = 1;
  pthread_t threads[3];
  pthread_create(&threads[0], NULL, appender, &dies);
  pthread_create(&threads[1], NULL, appender, NULL);
  pthread_create(&threads[2], NULL, appender, NULL);
  for (int index = 0; index < 3; ++index) {
    pthread_join(threads[index], NULL);
  }
  if (lockLog() != 0) {
    printf("the log is lost\n");
    return 1;
  }
  printf("%d records\n", records);
  const int whole = records == 2 && !lost;
  pthread_mutex_unlock(&lock);
  return whole ? 0 : 1;
}
