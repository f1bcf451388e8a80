// Orders that one preemption (none, for sleeps, taken, posted and jump)
// reaches only with the switch in the right place, for the reduction
// under a bound (agree.sh at --preemptions 1, and 0 for those four); and,
// for the reduction without a bound, one that a time-out's race gives:
//   held     the second thread reads a flag, then waits for `data` while
//            the first holds it: the switch back is free, and the second
//            thread takes the flag again after the first has set it;
//   behind   the first thread's lock of `data` falls between the second
//            thread's first release of it and the point after that
//            release, the first thread's taking of `other` before the
//            second's;
//   start    main's lock of `data` comes after the first thread's, and the
//            second thread's taking of `other` before both of the first
//            thread's: main makes way for the second thread, and once that
//            one is done the first thread's turn comes free, the choice
//            being where the first thread got the turn in other runs;
//   timeouts two threads wait a second for a notify that never comes, and
//            the second times out first: free only when a third thread is
//            the last to block, here main, once its trylock of `data`
//            came after the first thread's hold of it;
//   pending  the first thread waits out two such waits in a row, the second
//            one after it held both mutexes, and main takes `other`: some
//            orders of the time-outs differ in their traces only;
//   sleeps   two threads sleep and print: the first prints first only if it
//            is the last to fall asleep, the second thread starting first;
//   taken    of three threads on a semaphore, one waits without a deadline
//            and two with one: the long wait gets the token the short one
//            posted back only if it is the one with the turn, which its
//            thread has when it starts before the untimed waiter;
//   posted   a thread counts, then waits a millisecond for two more counts
//            that another thread posts while main waits for that one; a
//            third thread prints between: it prints before the counter
//            sees all counts only where it starts before the counter;
//   blocks   main holds `waits` until it waits on `never`; one thread
//            takes `waits`, then `data`, the other `data`, then `waits`:
//            the second takes `data` first and `waits` last only where it
//            starts before main waits and blocks behind main, the switch
//            back free;
//   jump     a thread posts a token and sleeps; main takes the token,
//            tries again (a yield), sleeps as long, and waits on `spare`:
//            the clock jumps to both sleeps' ends at once, where the
//            thread's sleep may end first for free, but main's wait that
//            races with it comes later in main's run of turns;
//   early    a thread's wait on a semaphore no one posts times out, then
//            it takes `data`, as main does: it takes `data` first only
//            when its wait times out early, before main's lock, and no
//            run that locks in main's order first has a choice point
//            where that thread is in its wait and main can go on;
//   rival    main posts a token and waits with a deadline for `spare`, which
//            one thread takes before it waits with one for the token and
//            another posts back before it waits for the token too: the
//            timed waiter gets the token first only where it takes the turn
//            that the other waiter starts with, main and the first blocked.
// Prints what each thread saw.
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t data = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t other = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t waits = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t never = PTHREAD_COND_INITIALIZER;
static int shared, flag, timedOut, seen[4];
static sem_t tokens, spare;
static pthread_mutex_t counts = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t counted = PTHREAD_COND_INITIALIZER;
static int count, posts;

static void* heldSecond(void* unused) {
  (void)unused;
  pthread_mutex_lock(&other);
  seen[0] = flag;
  pthread_mutex_unlock(&other);
  pthread_mutex_lock(&data);
  seen[1] = shared;
  pthread_mutex_unlock(&data);
  pthread_mutex_lock(&other);
  seen[2] = flag;
  flag = 2;
  pthread_mutex_unlock(&other);
  return NULL;
}

static void* heldFirst(void* unused) {
  (void)unused;
  pthread_t thread;
  pthread_create(&thread, NULL, heldSecond, NULL);
  pthread_mutex_lock(&data);
  shared = 1;
  pthread_mutex_unlock(&data);
  pthread_mutex_lock(&other);
  flag = flag == 0 ? 1 : 3;
  pthread_mutex_unlock(&other);
  pthread_join(thread, NULL);
  return NULL;
}

static void* behindFirst(void* unused) {
  (void)unused;
  pthread_mutex_lock(&other);
  seen[0] = flag;
  flag = flag * 3 + 1;
  pthread_mutex_unlock(&other);
  pthread_mutex_lock(&data);
  seen[1] = shared;
  shared = shared * 3 + 1;
  pthread_mutex_unlock(&data);
  return NULL;
}

static void* behindSecond(void* unused) {
  (void)unused;
  pthread_mutex_lock(&data);
  seen[2] = shared;
  shared = shared * 3 + 2;
  pthread_mutex_unlock(&data);
  pthread_mutex_lock(&data);
  pthread_mutex_lock(&other);
  seen[3] = shared * 5 + flag;
  flag = flag * 3 + 2;
  pthread_mutex_unlock(&other);
  pthread_mutex_unlock(&data);
  pthread_mutex_lock(&data);
  shared = shared * 3 + 2;
  pthread_mutex_unlock(&data);
  return NULL;
}

static void* startFirst(void* unused) {
  (void)unused;
  pthread_mutex_lock(&data);
  pthread_mutex_lock(&other);
  seen[0] = shared * 5 + flag;
  shared ^= flag + 1;
  pthread_mutex_unlock(&other);
  pthread_mutex_unlock(&data);
  pthread_mutex_lock(&other);
  seen[1] = flag;
  flag = flag * 3 + 1;
  pthread_mutex_unlock(&other);
  return NULL;
}

static void* startSecond(void* unused) {
  (void)unused;
  pthread_mutex_lock(&other);
  seen[2] = flag;
  flag = flag * 3 + 2;
  pthread_mutex_unlock(&other);
  return NULL;
}

// Waits a second for a notify; the place of its time-out among the others.
static int waitOut(void) {
  pthread_mutex_lock(&waits);
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 1;
  while (pthread_cond_timedwait(&never, &waits, &deadline) == 0) {
  }
  const int place = ++timedOut;
  pthread_mutex_unlock(&waits);
  return place;
}

static void* timeoutsSecond(void* unused) {
  (void)unused;
  seen[2] = waitOut();
  return NULL;
}

static void* timeoutsFirst(void* unused) {
  (void)unused;
  pthread_mutex_lock(&data);
  pthread_mutex_lock(&other);
  seen[0] = shared * 5 + flag;
  shared ^= flag + 1;
  pthread_mutex_unlock(&other);
  pthread_mutex_unlock(&data);
  pthread_t thread;
  pthread_create(&thread, NULL, timeoutsSecond, NULL);
  seen[1] = waitOut();
  pthread_join(thread, NULL);
  return NULL;
}

static void* pendingFirst(void* unused) {
  (void)unused;
  seen[0] = waitOut();
  seen[1] = waitOut();
  return NULL;
}

static void* pendingSecond(void* unused) {
  (void)unused;
  pthread_mutex_lock(&data);
  pthread_mutex_lock(&other);
  seen[3] = shared * 5 + flag;
  shared ^= flag + 2;
  pthread_mutex_unlock(&other);
  pthread_mutex_unlock(&data);
  seen[2] = waitOut();
  return NULL;
}

static struct timespec after(long ms) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_nsec += ms % 1000 * 1000000;
  deadline.tv_sec += ms / 1000 + deadline.tv_nsec / 1000000000;
  deadline.tv_nsec %= 1000000000;
  return deadline;
}

static void* takenUntimed(void* unused) {
  (void)unused;
  sem_wait(&tokens);
  printf("untimed\n");
  return NULL;
}

static void* takenLong(void* unused) {
  (void)unused;
  const struct timespec deadline = after(50);
  seen[1] = sem_timedwait(&tokens, &deadline);
  if (seen[1] == 0) {
    sem_post(&tokens);
  }
  sem_post(&spare);
  printf("long %d\n", seen[1]);
  return NULL;
}

static void* takenShort(void* unused) {
  (void)unused;
  const struct timespec deadline = after(1);
  seen[2] = sem_timedwait(&tokens, &deadline);
  if (seen[2] == 0) {
    sem_post(&tokens);
  }
  sem_post(&tokens);
  sem_post(&tokens);
  printf("short %d\n", seen[2]);
  return NULL;
}

static void count1(pthread_mutex_t* lock, pthread_cond_t* cond, int* value) {
  pthread_mutex_lock(lock);
  ++*value;
  pthread_cond_signal(cond);
  pthread_mutex_unlock(lock);
}

static void* postedCounter(void* unused) {
  (void)unused;
  count1(&counts, &counted, &count);
  const struct timespec deadline = after(1);
  pthread_mutex_lock(&counts);
  while (count < 3 &&
         pthread_cond_timedwait(&counted, &counts, &deadline) != ETIMEDOUT) {
  }
  seen[0] = count;
  pthread_mutex_unlock(&counts);
  printf("counter %d\n", seen[0]);
  return NULL;
}

static void* postedPrinter(void* unused) {
  (void)unused;
  printf("printer\n");
  return NULL;
}

static void* postedPoster(void* unused) {
  (void)unused;
  for (int round = 0; round < 2; ++round) {
    count1(&waits, &never, &posts);
    count1(&counts, &counted, &count);
  }
  printf("poster\n");
  return NULL;
}

static void* blocksTrying(void* unused) {
  (void)unused;
  if (sem_trywait(&spare) == 0) {
    sem_post(&spare);
  }
  count1(&waits, &never, &posts);
  pthread_mutex_lock(&data);
  seen[1] = shared;
  pthread_mutex_unlock(&data);
  printf("trying %d\n", seen[1]);
  return NULL;
}

static void* blocksTaking(void* unused) {
  (void)unused;
  pthread_mutex_lock(&data);
  seen[2] = shared;
  shared = shared * 3 + 3;
  pthread_mutex_unlock(&data);
  count1(&waits, &never, &posts);
  printf("taking %d\n", seen[2]);
  return NULL;
}

static void* earlyThread(void* unused) {
  (void)unused;
  const struct timespec deadline = after(1);
  seen[0] = sem_timedwait(&tokens, &deadline);
  pthread_mutex_lock(&data);
  seen[1] = shared;
  shared = shared * 3 + 2;
  pthread_mutex_unlock(&data);
  return NULL;
}

static void* rivalTimed(void* unused) {
  (void)unused;
  sem_wait(&spare);
  const struct timespec deadline = after(50);
  seen[1] = sem_timedwait(&tokens, &deadline);
  if (seen[1] == 0) {
    sem_post(&tokens);
  }
  printf("timed %d\n", seen[1]);
  return NULL;
}

static void* rivalUntimed(void* unused) {
  (void)unused;
  sem_post(&spare);
  sem_wait(&tokens);
  printf("untimed\n");
  return NULL;
}

static void* jumpThread(void* unused) {
  (void)unused;
  sem_post(&tokens);
  usleep(100);
  return NULL;
}

static void* sleepsThread(void* name) {
  usleep(100);
  printf("%s\n", (const char*)name);
  return NULL;
}

static void held(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, heldFirst, NULL);
  pthread_join(thread, NULL);
}

static void behind(void) {
  pthread_t threads[2];
  pthread_create(&threads[0], NULL, behindFirst, NULL);
  pthread_create(&threads[1], NULL, behindSecond, NULL);
  pthread_join(threads[0], NULL);
  pthread_join(threads[1], NULL);
}

static void start(void) {
  pthread_t threads[2];
  pthread_create(&threads[0], NULL, startFirst, NULL);
  pthread_create(&threads[1], NULL, startSecond, NULL);
  pthread_mutex_lock(&data);
  seen[3] = shared;
  shared = shared * 3 + 1;
  pthread_mutex_unlock(&data);
  pthread_join(threads[0], NULL);
  pthread_join(threads[1], NULL);
}

static void timeouts(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, timeoutsFirst, NULL);
  if (pthread_mutex_trylock(&data) == 0) {
    seen[3] = shared + 100;
    shared += 5;
    pthread_mutex_unlock(&data);
  }
  pthread_join(thread, NULL);
}

static void pending(void) {
  pthread_t threads[2];
  pthread_create(&threads[0], NULL, pendingFirst, NULL);
  pthread_create(&threads[1], NULL, pendingSecond, NULL);
  pthread_mutex_lock(&other);
  flag = flag * 3 + 1;
  pthread_mutex_unlock(&other);
  pthread_join(threads[0], NULL);
  pthread_join(threads[1], NULL);
}

static void sleeps(void) {
  static char first[] = "first";
  static char second[] = "second";
  pthread_t threads[2];
  pthread_create(&threads[0], NULL, sleepsThread, first);
  pthread_create(&threads[1], NULL, sleepsThread, second);
  pthread_join(threads[0], NULL);
  pthread_join(threads[1], NULL);
}

static void taken(void) {
  sem_init(&tokens, 0, 0);
  sem_init(&spare, 0, 1);
  pthread_t threads[3];
  pthread_create(&threads[0], NULL, takenUntimed, NULL);
  pthread_create(&threads[1], NULL, takenLong, NULL);
  pthread_create(&threads[2], NULL, takenShort, NULL);
  sem_wait(&tokens);
  sem_getvalue(&spare, &seen[3]);
  for (int at = 0; at < 3; ++at) {
    pthread_join(threads[at], NULL);
  }
}

static void posted(void) {
  pthread_t threads[3];
  pthread_create(&threads[0], NULL, postedCounter, NULL);
  pthread_create(&threads[1], NULL, postedPrinter, NULL);
  pthread_create(&threads[2], NULL, postedPoster, NULL);
  const struct timespec deadline = after(50);
  pthread_mutex_lock(&waits);
  while (posts < 2 &&
         pthread_cond_timedwait(&never, &waits, &deadline) != ETIMEDOUT) {
  }
  seen[3] = posts;
  pthread_mutex_unlock(&waits);
  count1(&counts, &counted, &count);
  for (int at = 0; at < 3; ++at) {
    pthread_join(threads[at], NULL);
  }
}

static void blocks(void) {
  sem_init(&spare, 0, 1);
  pthread_t threads[2];
  pthread_create(&threads[0], NULL, blocksTrying, NULL);
  pthread_create(&threads[1], NULL, blocksTaking, NULL);
  pthread_mutex_lock(&waits);
  while (posts < 1) {
    pthread_cond_wait(&never, &waits);
  }
  seen[3] = posts;
  pthread_mutex_unlock(&waits);
  pthread_join(threads[0], NULL);
  pthread_join(threads[1], NULL);
}

static void jump(void) {
  sem_init(&tokens, 0, 0);
  sem_init(&spare, 0, 1);
  pthread_t thread;
  pthread_create(&thread, NULL, jumpThread, NULL);
  sem_wait(&tokens);
  seen[0] = sem_trywait(&tokens);
  usleep(100);
  sem_wait(&spare);
  pthread_join(thread, NULL);
}

static void early(void) {
  sem_init(&tokens, 0, 0);
  pthread_t thread;
  pthread_create(&thread, NULL, earlyThread, NULL);
  pthread_mutex_lock(&data);
  seen[3] = shared;
  shared = shared * 3 + 1;
  pthread_mutex_unlock(&data);
  pthread_join(thread, NULL);
}

static void rival(void) {
  sem_init(&spare, 0, 1);
  sem_init(&tokens, 0, 0);
  pthread_t threads[2];
  pthread_create(&threads[0], NULL, rivalUntimed, NULL);
  pthread_create(&threads[1], NULL, rivalTimed, NULL);
  sem_post(&tokens);
  const struct timespec deadline = after(5);
  seen[3] = sem_timedwait(&spare, &deadline);
  if (seen[3] == 0) {
    sem_post(&spare);
  }
  sem_post(&tokens);
  pthread_join(threads[0], NULL);
  pthread_join(threads[1], NULL);
}

int main(int argc, char** argv) {
  static const struct {
    const char* name;
    void (*run)(void);
  } cases[] = {{"held", held},         {"behind", behind},   {"start", start},
               {"timeouts", timeouts}, {"pending", pending}, {"sleeps", sleeps},
               {"taken", taken},       {"posted", posted},   {"blocks", blocks},
               {"jump", jump},         {"early", early},     {"rival", rival}};
  const int count = (int)(sizeof cases / sizeof cases[0]);
  int which = 0;
  while (which < count &&
         (argc != 2 || strcmp(argv[1], cases[which].name) != 0)) {
    ++which;
  }
  if (which == count) {
    fprintf(stderr,
            "usage: BoundedOrders "
            "held|behind|start|timeouts|pending|sleeps|taken|posted|blocks|"
            "jump|early|rival\n");
    return 2;
  }
  cases[which].run();
  printf("%d %d %d %d | %d %d\n", seen[0], seen[1], seen[2], seen[3], shared,
         flag);
  return 0;
}
