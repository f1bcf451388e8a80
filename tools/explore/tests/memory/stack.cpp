// A lock-free stack. Broken: push links the node to the head it read, then
// swaps itself in with exchange, so a node pushed in between is lost.
#include <pthread.h>

#include <atomic>
#include <cassert>
#include <cstdio>

namespace {

struct Node {
  Node* next = nullptr;
};

std::atomic<Node*> head{nullptr};

void push(Node* node) {
  if (VESK_FIXTURE_BROKEN) {
    node->next = head.load();
    head.exchange(node);
    return;
  }
  Node* seen = head.load();
  do {
    node->next = seen;
  } while (!head.compare_exchange_strong(seen, node));
}

Node* pop() {
  Node* seen = head.load();
  while (seen != nullptr && !head.compare_exchange_strong(seen, seen->next)) {
  }
  return seen;
}

Node nodes[3];

void* pusher(void* argument) {
  push(static_cast<Node*>(argument));
  return nullptr;
}

void* popper(void*) {
  Node* node = pop();
  if (node != nullptr) {
    push(node);
  }
  return nullptr;
}

}  // namespace

int main() {
  push(&nodes[0]);
  pthread_t threads[3];
  pthread_create(&threads[0], nullptr, pusher, &nodes[1]);
  pthread_create(&threads[1], nullptr, pusher, &nodes[2]);
  pthread_create(&threads[2], nullptr, popper, nullptr);
  for (pthread_t thread : threads) {
    pthread_join(thread, nullptr);
  }
  int count = 0;
  while (pop() != nullptr) {
    ++count;
  }
  assert(count == 3);
  std::printf("%d nodes\n", count);
  return 0;
}
