// Every kind of atomic operation the instrumentation hands to
// libvesk_explore_memory.so or the runtime, at every width, with the result
// it must have; and the plain accesses of other kinds (unaligned, vtable,
// block copies). Two threads, so that the runtime's steps interleave.
#include <pthread.h>

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>

// clang warns that 16-byte atomics take a lock: not so for ours. (gcc's
// warning that fences are not followed the wrappers turn off.)
#if defined(__clang__)
#pragma clang diagnostic ignored "-Watomic-alignment"
#endif

namespace {

// Runs one chain of steps on a single atomic, where each assert relies on the value the step
// before left: 5, 6, 7, then 10 after the add, 8 after the subtraction, 8, 11 and 10. Inserting or
// moving a step shifts the checks after it. The numbers stay small enough for int8_t.
template <typename T>
void operations() {
  std::atomic<T> value{5};
  assert(value.load() == 5);
  value.store(6, std::memory_order_release);
  assert(value.load(std::memory_order_acquire) == 6);
  assert(value.exchange(7) == 6);
  assert(value.fetch_add(3) == 7);
  assert(value.fetch_sub(2) == 10);
  assert(value.fetch_and(12) == 8);
  assert(value.fetch_or(3) == 8);
  assert(value.fetch_xor(1) == 11);
  assert(value.load() == 10);
  T expected = 9;
  // A failed exchange writes the current value, 10, into expected, which lets the next call
  // succeed and store 1.
  assert(!value.compare_exchange_strong(expected, 1));
  assert(expected == 10);
  assert(value.compare_exchange_strong(expected, 1));
  expected = 1;
  // The weak form may fail although the values match, hence the loop; value is local, so expected
  // is still 1 on a retry.
  while (!value.compare_exchange_weak(expected, 2, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
  }
  T raw = 6;
  assert(__atomic_fetch_nand(&raw, 3, __ATOMIC_SEQ_CST) == 6);
  // 6 & 3 is 2, so raw becomes -3; the cast brings the int result back to T.
  assert(raw == static_cast<T>(~(6 & 3)));
  assert(__sync_val_compare_and_swap(&raw, static_cast<T>(~(6 & 3)), 4) ==
         static_cast<T>(~(6 & 3)));
  assert(raw == 4);
  assert(value.load() == 2);
}

// clang leaves 16-byte atomics to libatomic, uninstrumented.
#if !defined(__clang__)
void wide() {
  __extension__ using Wide = unsigned __int128;
  Wide value = 0;
  // Bit 100 lies in the upper 64 bits, so an operation that handled only the lower half would fail
  // the checks.
  const Wide big = static_cast<Wide>(1) << 100U;
  __atomic_store_n(&value, big, __ATOMIC_SEQ_CST);
  assert(__atomic_load_n(&value, __ATOMIC_SEQ_CST) == big);
  assert(__atomic_exchange_n(&value, 3, __ATOMIC_SEQ_CST) == big);
  assert(__atomic_fetch_add(&value, big, __ATOMIC_SEQ_CST) == 3);
  assert(__atomic_fetch_sub(&value, 1, __ATOMIC_SEQ_CST) == big + 3);
  // big + 2 and 6 share only bit 1, so 2 is left; the or makes it 3, the xor 1, and the nand sets
  // every bit but the lowest.
  assert(__atomic_fetch_and(&value, 6, __ATOMIC_SEQ_CST) == big + 2);
  assert(__atomic_fetch_or(&value, 1, __ATOMIC_SEQ_CST) == 2);
  assert(__atomic_fetch_xor(&value, 2, __ATOMIC_SEQ_CST) == 3);
  assert(__atomic_fetch_nand(&value, 1, __ATOMIC_SEQ_CST) == 1);
  assert(value == ~static_cast<Wide>(1));
  Wide expected = 5;
  assert(!__atomic_compare_exchange_n(&value, &expected, 9, false,
                                      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
  assert(expected == ~static_cast<Wide>(1));
  assert(__atomic_compare_exchange_n(&value, &expected, big, true,
                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
  assert(value == big);
}
#endif

// Without padding number starts at offset 1 and wide directly after it, so neither is aligned.
struct __attribute__((packed)) Packed {
  char tag;
  int number;
  long wide;
};

struct Shape {
  virtual ~Shape() = default;
  virtual int corners() const { return 0; }
};

struct Square : Shape {
  int corners() const override { return 4; }
};

void plain() {
  Packed packed{};
  packed.number = 7;
  packed.wide = 8;
  assert(packed.number + packed.wide == 15);
  char block[100];
  char copy[100];
  std::memset(block, 'x', sizeof block);
  std::memcpy(copy, block, sizeof copy);
  // The ranges overlap, which memmove allows and memcpy does not. Index 99 is outside the moved
  // bytes, so the next check covers the memcpy.
  std::memmove(copy + 1, copy, 50);
  assert(copy[99] == 'x');
  Square square;
  const Shape& shape = square;
  assert(shape.corners() == 4);
}

// Both threads run this at once, on locals only, so the expected values hold however they
// interleave.
void* all(void*) {
  operations<int8_t>();
  operations<int16_t>();
  operations<int32_t>();
  operations<int64_t>();
#if !defined(__clang__)
  wide();
#endif
  plain();
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return nullptr;
}

}  // namespace

int main() {
  pthread_t thread;
  pthread_create(&thread, nullptr, all, nullptr);
  all(nullptr);
  pthread_join(thread, nullptr);
  std::puts("all operations as expected");
  return 0;
}
