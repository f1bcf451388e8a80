// Main receives a message into two parts with recvmsg, after sendmsg sent
// it from two others; a worker reads the second part. The twin joins the
// worker first.
#include <pthread.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/uio.h>

static char head[2];
static char tail[2];
static char seen;

static void* worker(void* unused) {
  seen = tail[1];  // races
  return unused;
}

int main(void) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, ends) != 0) {
    return 1;
  }
  char text[] = "abcd";
  struct iovec out[] = {{text, 1}, {text + 1, 3}};
  const struct msghdr sent = {.msg_iov = out, .msg_iovlen = 2};
  if (sendmsg(ends[0], &sent, 0) != 4) {
    return 1;
  }
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  if (!VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  struct iovec in[] = {{head, sizeof head}, {tail, sizeof tail}};
  struct msghdr received = {.msg_iov = in, .msg_iovlen = 2};
  const ssize_t got = recvmsg(ends[1], &received, 0);  // races
  if (VESK_FIXTURE_BROKEN) {
    pthread_join(thread, NULL);
  }
  close(ends[0]);
  close(ends[1]);
  return got == 4 && seen != 'x' ? 0 : 1;
}
