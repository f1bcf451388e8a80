// A library written for ThreadSanitizer: a producer hands a value to a
// consumer through a flag that it declares a benign race, and says with
// the dynamic annotations that its writes before the flag happen before
// the consumer's reads after it. Broken: the happens-before annotations
// left out, so the value's write and read race. It links with the
// wrappers' library, which defines the annotations.
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>

void AnnotateHappensBefore(const char* file, int line,
                           const volatile void* address);
void AnnotateHappensAfter(const char* file, int line,
                          const volatile void* address);
void AnnotateBenignRaceSized(const char* file, int line,
                             const volatile void* address, size_t size,
                             const char* description);

static int value;
static volatile int ready;

static void* producer(void* unused) {
  value = 42;  // races
  if (!VESK_FIXTURE_BROKEN) {
    AnnotateHappensBefore(__FILE__, __LINE__, &ready);
  }
  ready = 1;
  return unused;
}

static void* consumer(void* unused) {
  if (ready) {
    if (!VESK_FIXTURE_BROKEN) {
      AnnotateHappensAfter(__FILE__, __LINE__, &ready);
    }
    printf("%d\n", value);  // races
  }
  return unused;
}

int main(void) {
  AnnotateBenignRaceSized(__FILE__, __LINE__, &ready, sizeof ready,
                          "a hand-off flag");
  pthread_t threads[2];
  pthread_create(&threads[0], NULL, producer, NULL);
  pthread_create(&threads[1], NULL, consumer, NULL);
  pthread_join(threads[0], NULL);
  pthread_join(threads[1], NULL);
  return 0;
}
