// The litmus tests of tools/explore/tests/litmus/outcomes.txt, one shape each,
// chosen with -DSHAPE_<NAME>, and one form, with -DFORM_<NAME>: every
// access relaxed, release stores and acquire loads, every access seq_cst,
// or relaxed accesses with the shape's fences. A run prints its outcome:
// the registers r0, r1, ... as digits, then, after ':', the final values of
// the locations the shape asks for.
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>

#if defined(FORM_RELAXED) || defined(FORM_FENCED)
// FORM_FENCED keeps its accesses relaxed too, so any ordering between them comes from FENCE alone.
#define STORE memory_order_relaxed
#define LOAD memory_order_relaxed
#define UPDATE memory_order_relaxed
#elif defined(FORM_RA)
#define STORE memory_order_release
#define LOAD memory_order_acquire
#define UPDATE memory_order_acq_rel
#elif defined(FORM_SC)
#define STORE memory_order_seq_cst
#define LOAD memory_order_seq_cst
#define UPDATE memory_order_seq_cst
#else
#error "no form"
#endif

#ifdef FORM_FENCED
#define FENCE(order) atomic_thread_fence(order)
#else
#define FENCE(order) ((void)0)
#endif

// All three start at 0, and the shapes store only nonzero values, so a load of 0 missed every
// store.
atomic_int x, y, z;
// Plain ints suffice: each slot is written by one thread, and main reads them after the joins.
static int r[4];

#define ST(location, value) atomic_store_explicit(&(location), value, STORE)
#define LD(register, location) \
  (r[register] = atomic_load_explicit(&(location), LOAD))
#define SC memory_order_seq_cst
#define REL memory_order_release
#define ACQ memory_order_acquire
#define ACQ_REL memory_order_acq_rel

#if defined(SHAPE_SB)
// 00 means both loads missed the other thread's store; release and acquire still allow it, seq_cst
// accesses or fences do not.
#define REGISTERS 2
static void t0(void) {
  ST(x, 1);
  FENCE(SC);
  LD(0, y);
}
static void t1(void) {
  ST(y, 1);
  FENCE(SC);
  LD(1, x);
}
#elif defined(SHAPE_MP)
// 10 means t1 saw y set but a stale x, which a release paired with an acquire rules out.
#define REGISTERS 2
static void t0(void) {
  ST(x, 1);
  FENCE(REL);
  ST(y, 1);
}
static void t1(void) {
  LD(0, y);
  FENCE(ACQ);
  LD(1, x);
}
#elif defined(SHAPE_LB)
#define REGISTERS 2
static void t0(void) {
  LD(0, x);
  FENCE(ACQ_REL);
  ST(y, 1);
}
static void t1(void) {
  LD(1, y);
  FENCE(ACQ_REL);
  ST(x, 1);
}
#elif defined(SHAPE_CORR)
// 10 would be reading x backwards, which coherence forbids even for relaxed loads.
#define REGISTERS 2
static void t0(void) { ST(x, 1); }
static void t1(void) {
  LD(0, x);
  LD(1, x);
}
#elif defined(SHAPE_CORW)
#define REGISTERS 1
#define FINAL_X
static void t0(void) {
  LD(0, x);
  ST(x, 1);
}
static void t1(void) { ST(x, 2); }
#elif defined(SHAPE_COWR)
#define REGISTERS 1
#define FINAL_X
static void t0(void) {
  ST(x, 1);
  LD(0, x);
}
static void t1(void) { ST(x, 2); }
#elif defined(SHAPE_COWW)
// x ends as 2 in every form, as one thread's stores to one location keep their order.
#define REGISTERS 2
#define FINAL_X
static void t0(void) {
  ST(x, 1);
  ST(x, 2);
}
static void t1(void) {
  LD(0, x);
  LD(1, x);
}
#elif defined(SHAPE_S)
#define REGISTERS 1
#define FINAL_X
static void t0(void) {
  ST(x, 2);
  FENCE(REL);
  ST(y, 1);
}
static void t1(void) {
  LD(0, y);
  FENCE(ACQ);
  ST(x, 1);
}
#elif defined(SHAPE_R)
// 0:2 needs t1's store to y to come last while its load misses x; only the seq_cst forms exclude
// it.
#define REGISTERS 1
#define FINAL_Y
static void t0(void) {
  ST(x, 1);
  FENCE(SC);
  ST(y, 1);
}
static void t1(void) {
  ST(y, 2);
  FENCE(SC);
  LD(0, x);
}
#elif defined(SHAPE_2P2W)
// With no registers the line starts at the colon; :11, where each thread's first store ends up
// last, is the outcome sequential consistency forbids.
#define REGISTERS 0
#define FINAL_X
#define FINAL_Y
static void t0(void) {
  ST(x, 1);
  FENCE(SC);
  ST(y, 2);
}
static void t1(void) {
  ST(y, 1);
  FENCE(SC);
  ST(x, 2);
}
#elif defined(SHAPE_CORMW)
#define REGISTERS 1
#define FINAL_X
static void t0(void) { ST(x, 1); }
// The addition reads the value just before its own in x's order, so only 0:1 and 1:3 can come out.
static void t1(void) { r[0] = atomic_fetch_add_explicit(&x, 2, UPDATE); }
#elif defined(SHAPE_CAS)
#define REGISTERS 2
#define FINAL_X
static void t0(void) { ST(x, 1); }
static void t1(void) {
  int expected = 0;
  r[0] =
      atomic_compare_exchange_strong_explicit(&x, &expected, 2, UPDATE, LOAD);
  // A failed exchange writes the value it found into expected: 01:1 if it met the 1, while success
  // leaves 0 there, giving 10:1 or 10:2.
  r[1] = expected;
}
#elif defined(SHAPE_MPPCAS)
#define REGISTERS 2
#define FINAL_X
static void t0(void) {
  ST(x, 1);
  ST(y, 1);
}
static void t1(void) {
  int expected = 1;
  LD(0, y);
  // The result is dropped because expected tells it: still 1 on success, 0 if x was not yet seen
  // set.
  atomic_compare_exchange_strong_explicit(&x, &expected, 2, UPDATE, LOAD);
  r[1] = expected;
}
#elif defined(SHAPE_IRIW)
// 1010 means the two readers disagree on which store came first.
#define REGISTERS 4
#define THREADS_4
static void t0(void) { ST(x, 1); }
static void t1(void) { ST(y, 1); }
static void t2(void) {
  LD(0, x);
  FENCE(SC);
  LD(1, y);
}
static void t3(void) {
  LD(2, y);
  FENCE(SC);
  LD(3, x);
}
#elif defined(SHAPE_WRC)
#define REGISTERS 3
#define THREADS_3
static void t0(void) { ST(x, 1); }
static void t1(void) {
  LD(0, x);
  FENCE(ACQ_REL);
  ST(y, 1);
}
static void t2(void) {
  LD(1, y);
  FENCE(ACQ);
  LD(2, x);
}
#elif defined(SHAPE_ISA2)
// 110 would lose x along the chain from y to z.
#define REGISTERS 3
#define THREADS_3
static void t0(void) {
  ST(x, 1);
  FENCE(REL);
  ST(y, 1);
}
static void t1(void) {
  LD(0, y);
  FENCE(ACQ_REL);
  ST(z, 1);
}
static void t2(void) {
  LD(1, z);
  FENCE(ACQ);
  LD(2, x);
}
#else
#error "no shape"
#endif

#if defined(THREADS_4)
#define THREADS 4
static void (*const bodies[])(void) = {t0, t1, t2, t3};
#elif defined(THREADS_3)
#define THREADS 3
static void (*const bodies[])(void) = {t0, t1, t2};
#else
#define THREADS 2
static void (*const bodies[])(void) = {t0, t1};
#endif

// Takes the address of a bodies element, since ISO C does not define converting a function pointer
// to void*.
static void* run(void* body) {
  (*(void (*const*)(void))body)();
  return NULL;
}

int main(void) {
  pthread_t threads[THREADS];
  for (int t = 0; t < THREADS; ++t) {
    pthread_create(&threads[t], NULL, run, (void*)&bodies[t]);
  }
  // These joins order every thread's writes before the prints, so relaxed loads below still read
  // the final values.
  for (int t = 0; t < THREADS; ++t) {
    pthread_join(threads[t], NULL);
  }
  for (int at = 0; at < REGISTERS; ++at) {
    printf("%d", r[at]);
  }
#if defined(FINAL_X) || defined(FINAL_Y)
  printf(":");
#endif
#ifdef FINAL_X
  printf("%d", atomic_load_explicit(&x, memory_order_relaxed));
#endif
#ifdef FINAL_Y
  printf("%d", atomic_load_explicit(&y, memory_order_relaxed));
#endif
  printf("\n");
  return 0;
}
