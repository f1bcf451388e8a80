// Two GLib threads add to a counter under a GMutex, yielding while they
// hold it, so that the other contends and waits on the mutex's futex. GLib
// sets itself up in its constructors, before main. Twin: each adds under
// one hold of the mutex. Broken: each reads under one hold and writes under
// another, so one add can be lost.
#include <glib.h>
#include <stdio.h>

static GMutex lock;
static int counter;

static gpointer add(gpointer unused) {
  g_mutex_lock(&lock);
  const int value = counter;
  g_thread_yield();
#if VESK_FIXTURE_BROKEN
  g_mutex_unlock(&lock);
  g_mutex_lock(&lock);
#endif
  counter = value + 1;
  g_mutex_unlock(&lock);
  return unused;
}

int main(void) {
  GThread* threads[2];
  for (int index = 0; index < 2; ++index) {
    threads[index] = g_thread_new("adder", add, NULL);
  }
  for (int index = 0; index < 2; ++index) {
    g_thread_join(threads[index]);
  }
  printf("counter %d\n", counter);
  return counter == 2 ? 0 : 1;
}
