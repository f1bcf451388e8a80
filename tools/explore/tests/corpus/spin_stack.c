// A stack of free nodes guarded by a pthread spin lock, as in a small
// allocator: two threads each take a node and give it back, logging it.
// Broken: the give-back forgets to take the lock, and a thread giving back
// while the other takes loses a node, which main counts at the end.
#include <pthread.h>
#include <stdio.h>

enum { kNodes = 3 };

typedef struct Node {
  struct Node* next;
  int number;
} Node;

static Node nodes[kNodes];
static Node* top;
static pthread_spinlock_t lock;

static Node* takeNode(void) {
  pthread_spin_lock(&lock);
  Node* node = top;
  if (node != NULL) {
    top = node->next;
  }
  pthread_spin_unlock(&lock);
  return node;
}

static void giveBack(Node* node) {
#if VESK_FIXTURE_BROKEN
  Node* next = top;
  printf("giving back node %d\n", node->number);
  node->next = next;
  top = node;
#else
  pthread_spin_lock(&lock);
  printf("giving back node %d\n", node->number);
  node->next = top;
  top = node;
  pthread_spin_unlock(&lock);
#endif
}

static void* user(void* arg) {
  (void)arg;
  Node* node = takeNode();
  if (node != NULL) {
    giveBack(node);
  }
  return NULL;
}

int main(void) {
  pthread_spin_init(&lock, PTHREAD_PROCESS_PRIVATE);
  for (int index = 0; index < kNodes; ++index) {
    nodes[index].number = index;
    nodes[index].next = top;
    top = &nodes[index];
  }
  pthread_t threads[2];
  for (int index = 0; index < 2; ++index) {
    pthread_create(&threads[index], NULL, user, NULL);
  }
  for (int index = 0; index < 2; ++index) {
    pthread_join(threads[index], NULL);
  }
  // A lost update can also leave a cycle: count no further than one past.
  int count = 0;
  for (const Node* node = top; node != NULL && count <= kNodes;
       node = node->next) {
    ++count;
  }
  pthread_spin_destroy(&lock);
  printf("%d nodes free\n", count);
  return count == kNodes ? 0 : 1;
}
