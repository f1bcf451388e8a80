// Clang thread-safety annotations for vesk and for code that uses it.
//
// With clang and -Wthread-safety the compiler checks that data marked
// VESK_GUARDED_BY(lock) is only touched with that lock held, and that locks
// are taken and released in pairs. On compilers without these attributes
// every macro expands to nothing.
//
// A predicate handed to Condition::wait or waitFor that reads guarded data
// states that it runs under the lock:
//   cond.wait([&]() VESK_REQUIRES(mutex) { return ready; });
#ifndef VESK_THREAD_SAFETY_H
#define VESK_THREAD_SAFETY_H

#if defined(__has_attribute)
#if __has_attribute(capability)
#define VESK_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef VESK_THREAD_ANNOTATION
#define VESK_THREAD_ANNOTATION(x)
#endif

#define VESK_CAPABILITY(name) VESK_THREAD_ANNOTATION(capability(name))
#define VESK_SCOPED_CAPABILITY VESK_THREAD_ANNOTATION(scoped_lockable)
#define VESK_GUARDED_BY(x) VESK_THREAD_ANNOTATION(guarded_by(x))
#define VESK_REQUIRES(...) \
  VESK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VESK_ACQUIRE(...) \
  VESK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VESK_RELEASE(...) \
  VESK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VESK_TRY_ACQUIRE(...) \
  VESK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// For a function whose locking the analysis cannot follow.
#define VESK_NO_THREAD_SAFETY_ANALYSIS \
  VESK_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // VESK_THREAD_SAFETY_H
