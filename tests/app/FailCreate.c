// Preloaded into a program, makes its VESK_TEST_FAIL_CREATE-th call of
// pthread_create fail with EAGAIN; every other call goes through.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

typedef int (*CreateFn)(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                        void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                   void* (*start)(void*), void* arg) {
  static int calls;
  const char* failing = getenv("VESK_TEST_FAIL_CREATE");
  if (failing != NULL && atoi(failing) == ++calls) {
    return EAGAIN;
  }
  CreateFn next;
  void* symbol = dlsym(RTLD_NEXT, "pthread_create");
  memcpy(&next, &symbol, sizeof next);
  return next(thread, attr, start, arg);
}
