// A library that sets itself up in its constructor, before main, as GLib
// does: the calls it makes there are interposed by the explorer's runtime,
// which has not set itself up yet.
#ifndef VESK_CORPUS_LIBRARY_INIT_H
#define VESK_CORPUS_LIBRARY_INIT_H

#include <pthread.h>

// The lock of the library's counter, made by its constructor.
pthread_mutex_t* libraryLock(void);
// What the constructor found: 0 when every call it made worked.
int libraryInitFailures(void);

#endif  // VESK_CORPUS_LIBRARY_INIT_H
