// A work-stealing deque: the owner pushes and pops at the bottom, a thief
// steals at the top. Broken: the owner takes the last item by a plain store
// to top where a compare-and-exchange settles it against a steal, so both
// may take it.
#include <pthread.h>

#include <atomic>
#include <cassert>
#include <cstdio>

namespace {

constexpr int kEmpty = -1;

class Deque {
 public:
  void push(int item) {
    const int b = bottom.load();
    items[b] = item;
    bottom.store(b + 1);
  }

  int pop() {
    const int b = bottom.load() - 1;
    bottom.exchange(b);
    int t = top.load();
    if (t > b) {
      bottom.store(b + 1);
      return kEmpty;
    }
    int item = items[b];
    if (t == b) {
      if (VESK_FIXTURE_BROKEN) {
        top.store(t + 1);
      } else if (!top.compare_exchange_strong(t, t + 1)) {
        item = kEmpty;
      }
      bottom.store(b + 1);
    }
    return item;
  }

  int steal() {
    int t = top.load();
    const int b = bottom.load();
    if (t >= b) {
      return kEmpty;
    }
    const int item = items[t];
    return top.compare_exchange_strong(t, t + 1) ? item : kEmpty;
  }

 private:
  std::atomic<int> top{0};
  std::atomic<int> bottom{0};
  int items[8] = {};
};

Deque deque;
int taken[2];

void take(int item) {
  if (item != kEmpty) {
    ++taken[item];
  }
}

int stolen = kEmpty;

void* thief(void*) {
  stolen = deque.steal();
  return nullptr;
}

}  // namespace

int main() {
  deque.push(0);
  deque.push(1);
  pthread_t thread;
  pthread_create(&thread, nullptr, thief, nullptr);
  take(deque.pop());
  take(deque.pop());
  pthread_join(thread, nullptr);
  take(stolen);
  for (int item = 0; item < 2; ++item) {
    assert(taken[item] == 1);
  }
  std::puts("each item taken once");
  return 0;
}
