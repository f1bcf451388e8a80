// Threads whose stacks each take most of what they were given: one with a
// stack size of its own and one without attributes while the program has
// raised the default, each going deeper than the default allows, and more
// threads of the default size than the runtime keeps stacks for, all deep
// in their stacks at once. A thread given a smaller stack than it
// asked for ends the run with a signal; one whose stack another's overlaps
// finds its frames overwritten and the program ends with status 1.
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>

enum { kPlain = 6, kFrame = 1 << 16, kPage = 4096 };

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t arrived = PTHREAD_COND_INITIALIZER;
static int deepThreads;
static int overwritten;

typedef struct {
  int number;
  size_t bytes;
  int meet;  // waits at its deepest for the other plain threads
} Job;

static void meetTheOthers(void) {
  pthread_mutex_lock(&mutex);
  if (++deepThreads == kPlain) {
    pthread_cond_broadcast(&arrived);
  }
  while (deepThreads < kPlain) {
    pthread_cond_wait(&arrived, &mutex);
  }
  pthread_mutex_unlock(&mutex);
}

// Fills a frame with the thread's number, page by page, goes deeper, and
// checks afterwards that the frame still holds it.
static void deep(const Job* job, size_t bytes) {
  volatile char frame[kFrame];
  for (size_t at = 0; at < sizeof frame; at += kPage) {
    frame[at] = (char)job->number;
  }
  if (bytes > sizeof frame) {
    deep(job, bytes - sizeof frame);
  } else {
    if (job->meet) {
      meetTheOthers();
    }
    printf("thread %d: deepest frame at %p\n", job->number, (void*)frame);
  }
  for (size_t at = 0; at < sizeof frame; at += kPage) {
    if (frame[at] != (char)job->number) {
      overwritten = 1;
    }
  }
}

static void* run(void* raw) {
  const Job* job = raw;
  deep(job, job->bytes);
  return NULL;
}

int main(void) {
  pthread_attr_t defaults;
  size_t size = 0;
  pthread_getattr_default_np(&defaults);
  pthread_attr_getstacksize(&defaults, &size);
  Job jobs[kPlain + 2];
  pthread_t threads[kPlain + 2];
  int made = 0;
  pthread_attr_t larger;
  pthread_attr_init(&larger);
  pthread_attr_setstacksize(&larger, 2 * size);
  jobs[made] = (Job){.number = made + 1, .bytes = size / 2 * 3};
  pthread_create(&threads[made], &larger, run, &jobs[made]);
  ++made;
  for (int plain = 0; plain < kPlain; ++plain) {
    if (plain == 2) {
      // Without attributes, once the default is raised.
      pthread_attr_setstacksize(&defaults, 2 * size);
      pthread_setattr_default_np(&defaults);
      jobs[made] = (Job){.number = made + 1, .bytes = size / 2 * 3};
      pthread_create(&threads[made], NULL, run, &jobs[made]);
      ++made;
      pthread_attr_setstacksize(&defaults, size);
      pthread_setattr_default_np(&defaults);
    }
    // Three quarters of the stack, with room for what lies beside it.
    jobs[made] = (Job){.number = made + 1, .bytes = size / 4 * 3, .meet = 1};
    pthread_create(&threads[made], NULL, run, &jobs[made]);
    ++made;
  }
  for (int number = 0; number < made; ++number) {
    pthread_join(threads[number], NULL);
  }
  pthread_attr_destroy(&larger);
  pthread_attr_destroy(&defaults);
  return overwritten;
}
