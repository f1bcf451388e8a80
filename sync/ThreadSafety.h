// Clang thread-safety annotations for vesk and for code that uses it.
//
// With clang and -Wthread-safety the compiler checks that data marked
// VESK_GUARDED_BY(lock) is only touched with that lock held, and that locks
// are taken and released in pairs. Each macro expands to its attribute where
// the compiler has that attribute, and to nothing elsewhere.
//
// A predicate handed to Condition::wait, waitFor or waitUntil that reads
// guarded data states that it runs under the lock:
//   cond.wait([&]() VESK_REQUIRES(mutex) { return ready; });
#ifndef VESK_THREAD_SAFETY_H
#define VESK_THREAD_SAFETY_H

#ifdef __has_attribute
#define VESK_HAS_ATTRIBUTE(x) __has_attribute(x)
#else
#define VESK_HAS_ATTRIBUTE(x) 0
#endif

// On types: a lock, and an object that holds one for its own lifetime.
#if VESK_HAS_ATTRIBUTE(capability)
#define VESK_CAPABILITY(name) __attribute__((capability(name)))
#else
#define VESK_CAPABILITY(name)
#endif
#if VESK_HAS_ATTRIBUTE(scoped_lockable)
#define VESK_SCOPED_CAPABILITY __attribute__((scoped_lockable))
#else
#define VESK_SCOPED_CAPABILITY
#endif

// On data: guarded by a lock, or pointing at data guarded by one.
#if VESK_HAS_ATTRIBUTE(guarded_by)
#define VESK_GUARDED_BY(x) __attribute__((guarded_by(x)))
#else
#define VESK_GUARDED_BY(x)
#endif
#if VESK_HAS_ATTRIBUTE(pt_guarded_by)
#define VESK_PT_GUARDED_BY(x) __attribute__((pt_guarded_by(x)))
#else
#define VESK_PT_GUARDED_BY(x)
#endif

// On locks: the order in which they are taken.
#if VESK_HAS_ATTRIBUTE(acquired_before)
#define VESK_ACQUIRED_BEFORE(...) __attribute__((acquired_before(__VA_ARGS__)))
#else
#define VESK_ACQUIRED_BEFORE(...)
#endif
#if VESK_HAS_ATTRIBUTE(acquired_after)
#define VESK_ACQUIRED_AFTER(...) __attribute__((acquired_after(__VA_ARGS__)))
#else
#define VESK_ACQUIRED_AFTER(...)
#endif

// On functions: what the caller must hold, or must not.
#if VESK_HAS_ATTRIBUTE(requires_capability)
#define VESK_REQUIRES(...) __attribute__((requires_capability(__VA_ARGS__)))
#else
#define VESK_REQUIRES(...)
#endif
#if VESK_HAS_ATTRIBUTE(requires_shared_capability)
#define VESK_REQUIRES_SHARED(...) \
  __attribute__((requires_shared_capability(__VA_ARGS__)))
#else
#define VESK_REQUIRES_SHARED(...)
#endif
#if VESK_HAS_ATTRIBUTE(locks_excluded)
#define VESK_EXCLUDES(...) __attribute__((locks_excluded(__VA_ARGS__)))
#else
#define VESK_EXCLUDES(...)
#endif

// On functions: what they take and give back.
#if VESK_HAS_ATTRIBUTE(acquire_capability)
#define VESK_ACQUIRE(...) __attribute__((acquire_capability(__VA_ARGS__)))
#else
#define VESK_ACQUIRE(...)
#endif
#if VESK_HAS_ATTRIBUTE(acquire_shared_capability)
#define VESK_ACQUIRE_SHARED(...) \
  __attribute__((acquire_shared_capability(__VA_ARGS__)))
#else
#define VESK_ACQUIRE_SHARED(...)
#endif
#if VESK_HAS_ATTRIBUTE(release_capability)
#define VESK_RELEASE(...) __attribute__((release_capability(__VA_ARGS__)))
#else
#define VESK_RELEASE(...)
#endif
#if VESK_HAS_ATTRIBUTE(release_shared_capability)
#define VESK_RELEASE_SHARED(...) \
  __attribute__((release_shared_capability(__VA_ARGS__)))
#else
#define VESK_RELEASE_SHARED(...)
#endif
#if VESK_HAS_ATTRIBUTE(try_acquire_capability)
#define VESK_TRY_ACQUIRE(...) \
  __attribute__((try_acquire_capability(__VA_ARGS__)))
#else
#define VESK_TRY_ACQUIRE(...)
#endif
#if VESK_HAS_ATTRIBUTE(try_acquire_shared_capability)
#define VESK_TRY_ACQUIRE_SHARED(...) \
  __attribute__((try_acquire_shared_capability(__VA_ARGS__)))
#else
#define VESK_TRY_ACQUIRE_SHARED(...)
#endif

// On functions: a check that the lock is held, which the analysis then
// takes as true; and a function that returns a reference to a lock.
#if VESK_HAS_ATTRIBUTE(assert_capability)
#define VESK_ASSERT_CAPABILITY(x) __attribute__((assert_capability(x)))
#else
#define VESK_ASSERT_CAPABILITY(x)
#endif
#if VESK_HAS_ATTRIBUTE(assert_shared_capability)
#define VESK_ASSERT_SHARED_CAPABILITY(x) \
  __attribute__((assert_shared_capability(x)))
#else
#define VESK_ASSERT_SHARED_CAPABILITY(x)
#endif
#if VESK_HAS_ATTRIBUTE(lock_returned)
#define VESK_RETURN_CAPABILITY(x) __attribute__((lock_returned(x)))
#else
#define VESK_RETURN_CAPABILITY(x)
#endif

// For a function whose locking the analysis cannot follow.
#if VESK_HAS_ATTRIBUTE(no_thread_safety_analysis)
#define VESK_NO_THREAD_SAFETY_ANALYSIS \
  __attribute__((no_thread_safety_analysis))
#else
#define VESK_NO_THREAD_SAFETY_ANALYSIS
#endif

#endif  // VESK_THREAD_SAFETY_H
