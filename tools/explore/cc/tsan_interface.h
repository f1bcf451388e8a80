// The functions that code built with -fsanitize=thread calls (gcc 12 and
// clang 14 emit these), defined in terms of hooks that the including file
// defines before it includes this header:
//   ACCESS(address, size, write)  a plain access, before it is made
//   ATOMIC(call, address, size, expected, order, failureOrder)
//                                 an atomic operation (ExploreCall) of `size`
//                                 bytes, before it is made; `expected` points
//                                 to what a compare-and-exchange compares
//                                 with (the hook may change it, so that
//                                 the operation fails), NULL for any other
//                                 operation; the
//                                 memory orders (__ATOMIC_*, as the compiler
//                                 passes them) it asked for and, for a
//                                 compare-and-exchange, the one of its
//                                 failure (else `order` again)
//   ATOMIC_DONE(call, address, size, value, order)
//                                 the operation is made: a load's (and a
//                                 failing compare-and-exchange's, passed as
//                                 a load) `value` points to what it read,
//                                 which the hook may replace (NULL: what
//                                 it read stands); `order` the one it had
//   VOLATILE(address, size, write)
//                                 a volatile access, before it is made (the
//                                 wrappers compile so that volatile accesses
//                                 come here, not to ACCESS)
//   FUNCTION_ENTRY(caller)        caller: the call site of the function
//   FUNCTION_EXIT()
//   INIT()                        from each instrumented module's constructor
// The atomic operations themselves are made here, sequentially consistent
// whatever order the program asked for. Every hook may read
// __builtin_return_address(0): the entry points are never inlined.
#ifndef VESK_EXPLORE_TSAN_INTERFACE_H
#define VESK_EXPLORE_TSAN_INTERFACE_H

#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "protocol.h"

// The names are the instrumentation's; macro arguments that are types take
// no parentheses.
// NOLINTBEGIN(bugprone-reserved-identifier,bugprone-macro-parentheses)

#define VESK_EXPORT __attribute__((visibility("default"), noinline))
// Serves as the success and the failure order of a compare-and-exchange alike, which the builtins
// allow for this order but not for a release one. Being a constant, it also spares the code a
// choice by the run-time `order` argument.
#define VESK_SC __ATOMIC_SEQ_CST

// __int128 is not ISO C, and `__extension__` keeps a pedantic build from warning about it.
__extension__ typedef unsigned __int128 VeskU128;

// A process with several instrumented modules comes here once for each, so an INIT that sets
// something up has to bear being repeated.
VESK_EXPORT void __tsan_init(void) { INIT(); }

VESK_EXPORT void __tsan_func_entry(void* caller) { FUNCTION_ENTRY(caller); }
VESK_EXPORT void __tsan_func_exit(void) { FUNCTION_EXIT(); }

#define VESK_ACCESSES(size)                                               \
  VESK_EXPORT void __tsan_read##size(void* address) {                     \
    ACCESS(address, size, 0);                                             \
  }                                                                       \
  VESK_EXPORT void __tsan_write##size(void* address) {                    \
    ACCESS(address, size, 1);                                             \
  }                                                                       \
  VESK_EXPORT void __tsan_unaligned_read##size(void* address) {           \
    ACCESS(address, size, 0);                                             \
  }                                                                       \
  VESK_EXPORT void __tsan_unaligned_write##size(void* address) {          \
    ACCESS(address, size, 1);                                             \
  }                                                                       \
  VESK_EXPORT void __tsan_volatile_read##size(void* address) {            \
    VOLATILE(address, size, 0);                                           \
  }                                                                       \
  VESK_EXPORT void __tsan_volatile_write##size(void* address) {           \
    VOLATILE(address, size, 1);                                           \
  }                                                                       \
  VESK_EXPORT void __tsan_unaligned_volatile_read##size(void* address) {  \
    VOLATILE(address, size, 0);                                           \
  }                                                                       \
  VESK_EXPORT void __tsan_unaligned_volatile_write##size(void* address) { \
    VOLATILE(address, size, 1);                                           \
  }
VESK_ACCESSES(1)
VESK_ACCESSES(2)
VESK_ACCESSES(4)
VESK_ACCESSES(8)
VESK_ACCESSES(16)

VESK_EXPORT void __tsan_read_range(void* address, unsigned long size) {
  ACCESS(address, size, 0);
}
VESK_EXPORT void __tsan_write_range(void* address, unsigned long size) {
  ACCESS(address, size, 1);
}
// The vtable pointer, read at a virtual call and written by constructors.
VESK_EXPORT void __tsan_vptr_read(void** address) {
  ACCESS(address, sizeof(void*), 0);
}
// A destructor of a derived class stores the vtable pointer its base's
// destructor will store again: a store of the pointer already there changes
// nothing and races with no read.
VESK_EXPORT void __tsan_vptr_update(void** address, void* value) {
  ACCESS(address, sizeof(void*), *address != value);
}

VESK_EXPORT void* __tsan_memcpy(void* to, const void* from, size_t size) {
  // Both ranges are reported before a byte moves, the source as a read and the target as a write.
  // A hook that ends the run here leaves the target as it was, and one that lets another thread
  // run first has the copy pick up what that thread wrote.
  ACCESS(from, size, 0);
  ACCESS(to, size, 1);
  return memcpy(to, from, size);
}
VESK_EXPORT void* __tsan_memmove(void* to, const void* from, size_t size) {
  // The ranges may overlap, in which case the same bytes are reported twice by one thread, first
  // as read and then as written.
  ACCESS(from, size, 0);
  ACCESS(to, size, 1);
  return memmove(to, from, size);
}
VESK_EXPORT void* __tsan_memset(void* to, int byte, size_t size) {
  ACCESS(to, size, 1);
  return memset(to, byte, size);
}

VESK_EXPORT void __tsan_atomic_thread_fence(int order) {
  ATOMIC(kCallFence, NULL, 0, NULL, order, order);
  atomic_thread_fence(memory_order_seq_cst);
}
VESK_EXPORT void __tsan_atomic_signal_fence(int order) {
  (void)order;
  atomic_signal_fence(memory_order_seq_cst);
}

#define VESK_CAS_DONE(stored, address, size, expected, order, failureOrder) \
  ATOMIC_DONE((stored) ? kCallAtomicRmw : kCallAtomicLoad, address, size,   \
              (stored) ? NULL : (void*)(expected),                          \
              (stored) ? (order) : (failureOrder))

#define VESK_RMW(bits, type, name, builtin)                              \
  VESK_EXPORT type __tsan_atomic##bits##_##name(volatile type* address,  \
                                                type value, int order) { \
    ATOMIC(kCallAtomicRmw, address, sizeof(type), NULL, order, order);   \
    const type old = builtin(address, value, VESK_SC);                   \
    ATOMIC_DONE(kCallAtomicRmw, address, sizeof(type), NULL, order);     \
    return old;                                                          \
  }

// 8 to 64 bits: the processor's own atomic instructions.
// A weak compare-and-exchange never fails spuriously here: the run is one
// schedule of the program, and a spurious failure is no order of its steps.
#define VESK_CAS(bits, type, strength)                                       \
  VESK_EXPORT int __tsan_atomic##bits##_compare_exchange_##strength(         \
      volatile type* address, type* expected, type value, int order,         \
      int failureOrder) {                                                    \
    ATOMIC(kCallAtomicRmw, address, sizeof(type), expected, order,           \
           failureOrder);                                                    \
    const int stored = __atomic_compare_exchange_n(address, expected, value, \
                                                   0, VESK_SC, VESK_SC);     \
    VESK_CAS_DONE(stored, address, sizeof(type), expected, order,            \
                  failureOrder);                                             \
    return stored;                                                           \
  }

#define VESK_ATOMICS(bits, type)                                              \
  VESK_EXPORT type __tsan_atomic##bits##_load(const volatile type* address,   \
                                              int order) {                    \
    ATOMIC(kCallAtomicLoad, address, sizeof(type), NULL, order, order);       \
    type value = __atomic_load_n(address, VESK_SC);                           \
    ATOMIC_DONE(kCallAtomicLoad, address, sizeof(type), &value, order);       \
    return value;                                                             \
  }                                                                           \
  VESK_EXPORT void __tsan_atomic##bits##_store(volatile type* address,        \
                                               type value, int order) {       \
    ATOMIC(kCallAtomicStore, address, sizeof(type), NULL, order, order);      \
    __atomic_store_n(address, value, VESK_SC);                                \
    ATOMIC_DONE(kCallAtomicStore, address, sizeof(type), NULL, order);        \
  }                                                                           \
  VESK_RMW(bits, type, exchange, __atomic_exchange_n)                         \
  VESK_RMW(bits, type, fetch_add, __atomic_fetch_add)                         \
  VESK_RMW(bits, type, fetch_sub, __atomic_fetch_sub)                         \
  VESK_RMW(bits, type, fetch_and, __atomic_fetch_and)                         \
  VESK_RMW(bits, type, fetch_or, __atomic_fetch_or)                           \
  VESK_RMW(bits, type, fetch_xor, __atomic_fetch_xor)                         \
  VESK_RMW(bits, type, fetch_nand, __atomic_fetch_nand)                       \
  VESK_CAS(bits, type, strong)                                                \
  VESK_CAS(bits, type, weak)                                                  \
  VESK_EXPORT type __tsan_atomic##bits##_compare_exchange_val(                \
      volatile type* address, type expected, type value, int order,           \
      int failureOrder) {                                                     \
    ATOMIC(kCallAtomicRmw, address, sizeof(type), &expected, order,           \
           failureOrder);                                                     \
    const int stored = __atomic_compare_exchange_n(address, &expected, value, \
                                                   0, VESK_SC, VESK_SC);      \
    VESK_CAS_DONE(stored, address, sizeof(type), &expected, order,            \
                  failureOrder);                                              \
    return expected;                                                          \
  }
VESK_ATOMICS(8, uint8_t)
VESK_ATOMICS(16, uint16_t)
VESK_ATOMICS(32, uint32_t)
VESK_ATOMICS(64, uint64_t)

// 128 bits: under one lock, so that no libatomic is needed. Every 128-bit
// atomic of the instrumented code comes here.
static atomic_flag veskLock128 = ATOMIC_FLAG_INIT;

static VeskU128 veskOperate128(volatile VeskU128* address, int operation,
                               VeskU128 value, VeskU128* expected) {
  while (
      atomic_flag_test_and_set_explicit(&veskLock128, memory_order_acquire)) {
  }
  const VeskU128 old = *address;
  VeskU128 next = old;
  switch (operation) {
    case 's':
    case 'x':
      next = value;
      break;
    case '+':
      next = old + value;
      break;
    case '-':
      next = old - value;
      break;
    case '&':
      next = old & value;
      break;
    case '|':
      next = old | value;
      break;
    case '^':
      next = old ^ value;
      break;
    case '~':
      next = ~(old & value);
      break;
    case '?':
      if (old == *expected) {
        next = value;
      } else {
        *expected = old;
      }
      break;
    default:
      break;
  }
  *address = next;
  atomic_flag_clear_explicit(&veskLock128, memory_order_release);
  return old;
}

#define VESK_RMW128(name, operation)                                        \
  VESK_EXPORT VeskU128 __tsan_atomic128_##name(volatile VeskU128* address,  \
                                               VeskU128 value, int order) { \
    ATOMIC(kCallAtomicRmw, address, sizeof(VeskU128), NULL, order, order);  \
    const VeskU128 old = veskOperate128(address, operation, value, NULL);   \
    ATOMIC_DONE(kCallAtomicRmw, address, sizeof(VeskU128), NULL, order);    \
    return old;                                                             \
  }
VESK_RMW128(exchange, 'x')
VESK_RMW128(fetch_add, '+')
VESK_RMW128(fetch_sub, '-')
VESK_RMW128(fetch_and, '&')
VESK_RMW128(fetch_or, '|')
VESK_RMW128(fetch_xor, '^')
VESK_RMW128(fetch_nand, '~')

VESK_EXPORT VeskU128 __tsan_atomic128_load(const volatile VeskU128* address,
                                           int order) {
  ATOMIC(kCallAtomicLoad, address, sizeof(VeskU128), NULL, order, order);
  VeskU128 value = veskOperate128((volatile VeskU128*)address, 'l', 0, NULL);
  ATOMIC_DONE(kCallAtomicLoad, address, sizeof(VeskU128), &value, order);
  return value;
}
VESK_EXPORT void __tsan_atomic128_store(volatile VeskU128* address,
                                        VeskU128 value, int order) {
  ATOMIC(kCallAtomicStore, address, sizeof(VeskU128), NULL, order, order);
  veskOperate128(address, 's', value, NULL);
  ATOMIC_DONE(kCallAtomicStore, address, sizeof(VeskU128), NULL, order);
}

static int veskCompareExchange128(volatile VeskU128* address,
                                  VeskU128* expected, VeskU128 value) {
  const VeskU128 wanted = *expected;
  return veskOperate128(address, '?', value, expected) == wanted;
}
VESK_EXPORT int __tsan_atomic128_compare_exchange_strong(
    volatile VeskU128* address, VeskU128* expected, VeskU128 value, int order,
    int failureOrder) {
  ATOMIC(kCallAtomicRmw, address, sizeof(VeskU128), expected, order,
         failureOrder);
  const int stored = veskCompareExchange128(address, expected, value);
  VESK_CAS_DONE(stored, address, sizeof(VeskU128), expected, order,
                failureOrder);
  return stored;
}
VESK_EXPORT int __tsan_atomic128_compare_exchange_weak(
    volatile VeskU128* address, VeskU128* expected, VeskU128 value, int order,
    int failureOrder) {
  ATOMIC(kCallAtomicRmw, address, sizeof(VeskU128), expected, order,
         failureOrder);
  const int stored = veskCompareExchange128(address, expected, value);
  VESK_CAS_DONE(stored, address, sizeof(VeskU128), expected, order,
                failureOrder);
  return stored;
}
VESK_EXPORT VeskU128 __tsan_atomic128_compare_exchange_val(
    volatile VeskU128* address, VeskU128 expected, VeskU128 value, int order,
    int failureOrder) {
  ATOMIC(kCallAtomicRmw, address, sizeof(VeskU128), &expected, order,
         failureOrder);
  const int stored = veskCompareExchange128(address, &expected, value);
  VESK_CAS_DONE(stored, address, sizeof(VeskU128), &expected, order,
                failureOrder);
  return expected;
}

// NOLINTEND(bugprone-reserved-identifier,bugprone-macro-parentheses)

#endif  // VESK_EXPLORE_TSAN_INTERFACE_H
