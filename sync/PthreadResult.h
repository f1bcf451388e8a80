// Internal to the library's sources; not installed.
#ifndef VESK_PTHREAD_RESULT_H
#define VESK_PTHREAD_RESULT_H

#include <cassert>

namespace vesk {

// Release builds examine no pthread result; debug builds stop at the first
// call that did not succeed.
inline void assertSucceeded(int result) {
  assert(result == 0);
  (void)result;
}

}  // namespace vesk

#endif  // VESK_PTHREAD_RESULT_H
