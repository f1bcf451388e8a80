// Misuses a lock as its argument says, so that run.sh can tell which build
// of the library it was linked with: the debug build stops the program at
// either misuse with a message, the release build checks nothing.
//
//   misuse double-lock|unlock-not-held
#include <cstdio>
#include <cstring>

#include <vesk/MutexLock.h>

int main(int argc, char** argv) {
  vesk::MutexLock lock;
  if (argc == 2 && std::strcmp(argv[1], "double-lock") == 0) {
    // Release builds block here for good: run.sh runs this case only where
    // the library checks.
    lock.lock();
    lock.lock();
  } else if (argc == 2 && std::strcmp(argv[1], "unlock-not-held") == 0) {
    lock.unlock();
  } else {
    std::fprintf(stderr, "usage: misuse double-lock|unlock-not-held\n");
    return 2;
  }
  std::puts("misuse: not stopped");
  return 0;
}
