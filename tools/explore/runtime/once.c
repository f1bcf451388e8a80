#include "runtime.h"

typedef enum { kOnceNotRun, kOnceRunning, kOnceDone } OnceState;

typedef struct {
  const pthread_once_t* address;
  OnceState state;
  int runner;
} Once;

static RecordTable table = {.recordSize = sizeof(Once),
                            .name = "once controls"};

// A control first met in a run that is not PTHREAD_ONCE_INIT was run
// before main, by the real pthread_once; the runs never pass it to it.
static Once* onceOf(const pthread_once_t* address) {
  int made = 0;
  Once* record = recordOf(&table, address, &made);
  if (made && *address != PTHREAD_ONCE_INIT) {
    record->state = kOnceDone;
  }
  return record;
}

static int onceCanGoOn(const Thread* thread) {
  return ((const Once*)thread->record)->state != kOnceRunning;
}

static int describeOnce(char* text, size_t size, int number,
                        const Thread* thread) {
  const Once* record = thread->record;
  return snprintf(text, size, "thread %d waits for once %p run by thread %d",
                  number, (const void*)record->address, record->runner);
}

// Lets a thread on both when the routine is done and when it has not run, so `onceRun` must look
// at the state again after the step.
static const Blocking kOnceWaiting = {.canGoOn = onceCanGoOn,
                                      .describe = describeOnce};

// A routine cancelled leaves the control as not run, as glibc's does: a
// thread waiting for it runs it.
static void undone(void* record) { ((Once*)record)->state = kOnceNotRun; }

int onceRun(pthread_once_t* once, void (*routine)(void)) {
  const int me = self();
  Once* record = onceOf(once);
  threads[me].record = record;
  step(kCallOnce, once, &kOnceWaiting);
  if (record->state == kOnceDone) {
    return 0;
  }
  record->state = kOnceRunning;
  record->runner = me;
  const uintptr_t site = callSite;
  pthread_cleanup_push(undone, record);
  routine();
  pthread_cleanup_pop(0);
  callSite = site;
  // The routine's end, a step on the control before the waiters can go on:
  // what it did is ordered before their return.
  step(kCallOnce, once, &kRunning);
  record->state = kOnceDone;
  step(kCallAfterRelease, once, &kRunning);
  return 0;
}
