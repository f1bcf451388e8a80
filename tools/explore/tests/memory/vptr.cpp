// A derived class's destructor stores the vtable pointer that is already
// there before its body waits for a thread that makes a virtual call on the
// object; the base's destructor then stores its own. The first store
// changes nothing and races with no read. Broken: the destructor does not
// wait, so the base's store, and the release of the block, race with the
// call.
#include <pthread.h>
#include <semaphore.h>

#include <cstdio>

namespace {

sem_t called;

struct Base {
  virtual ~Base() = default;
  Base() = default;
  Base(const Base&) = delete;
  Base& operator=(const Base&) = delete;
  virtual int value() const { return 1; }
};

struct Derived : Base {
  ~Derived() override {
    if (!VESK_FIXTURE_BROKEN) {
      sem_wait(&called);
    }
  }
  Derived() = default;
  Derived(const Derived&) = delete;
  Derived& operator=(const Derived&) = delete;
  int value() const override { return 2; }
};

Derived* object;

void* caller(void* unused) {
  std::printf("%d\n", object->value());
  sem_post(&called);
  return unused;
}

}  // namespace

int main() {
  sem_init(&called, 0, 0);
  object = new Derived;
  pthread_t thread;
  pthread_create(&thread, nullptr, caller, nullptr);
  delete object;
  pthread_join(thread, nullptr);
  return 0;
}
