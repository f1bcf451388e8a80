// Internal to the library's sources; not installed.
#ifndef VESK_PTHREAD_RESULT_H
#define VESK_PTHREAD_RESULT_H

namespace vesk {

// The rule a caller broke when a pthread call returns `result`.
struct Misuse {
  int result = 0;
  const char* rule = nullptr;
};

// Release builds examine no pthread result. Debug builds stop the program
// at a result other than 0 and `tolerated`, naming `misuse.rule` when the
// result is the one that misuse gives, and the result itself otherwise.
#ifdef NDEBUG
inline void checkResult(const char* /*operation*/, int /*result*/,
                        Misuse /*misuse*/ = {}, int /*tolerated*/ = 0) {}
#else
void checkResult(const char* operation, int result, Misuse misuse = {},
                 int tolerated = 0);
#endif

}  // namespace vesk

#endif  // VESK_PTHREAD_RESULT_H
