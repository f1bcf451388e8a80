/*
 * Looks up the C library's own version of each function named here and stores the pointers in one
 * shared table, through which code such as the restore in reuse.c reaches the C library. The
 * load-time constructor runs the search, which also reads from the environment whether exploring
 * is on, and only then registers the exit handlers. A per-thread flag stops the search from
 * re-entering itself, and a release store publishes the finished table to other threads.
 */
#include <stdlib.h>

#include "common/next_symbol.h"
#include "runtime.h"

// Static storage, so a field is null until its lookup has stored a pointer.
RealFunctions realFunctions;
// Stays 0 until the whole table and the active flag are written.
int realFound;
int active;

// One flag a thread: a process-wide one would turn away a second thread while the table is still
// half filled. As it is, that thread does the whole search itself.
static TLS int finding;

// Takes the field and the symbol apart because they often differ: RESOLVE(create,
// "pthread_create") fills realFunctions.create.
#define RESOLVE(field, symbol) \
  veskNextSymbol(&realFunctions.field, symbol, "vesk-explore runtime")

// Two threads that find them at once find the same.
void realFind(void) {
  // A function that the search itself calls finds its own (mmap).
  if (finding) {
    // The nested caller goes on with the table as it stands: during the first search, fields
    // further down the list are still null.
    return;
  }
  // Must be set before the first lookup, since any lookup may lead back here.
  finding = 1;
  RESOLVE(libcStartMain, "__libc_start_main");
  RESOLVE(create, "pthread_create");
  RESOLVE(join, "pthread_join");
  RESOLVE(tryjoin, "pthread_tryjoin_np");
  RESOLVE(timedjoin, "pthread_timedjoin_np");
  RESOLVE(clockjoin, "pthread_clockjoin_np");
  RESOLVE(cancel, "pthread_cancel");
  RESOLVE(setCancelState, "pthread_setcancelstate");
  RESOLVE(setCancelType, "pthread_setcanceltype");
  RESOLVE(testCancel, "pthread_testcancel");
  RESOLVE(threadExit, "pthread_exit");
  RESOLVE(exit, "exit");
  RESOLVE(quickExit, "quick_exit");
  RESOLVE(mutexInit, "pthread_mutex_init");
  RESOLVE(mutexDestroy, "pthread_mutex_destroy");
  RESOLVE(mutexLock, "pthread_mutex_lock");
  RESOLVE(mutexTrylock, "pthread_mutex_trylock");
  RESOLVE(mutexUnlock, "pthread_mutex_unlock");
  RESOLVE(mutexTimedlock, "pthread_mutex_timedlock");
  RESOLVE(mutexClocklock, "pthread_mutex_clocklock");
  RESOLVE(condInit, "pthread_cond_init");
  RESOLVE(mutexConsistent, "pthread_mutex_consistent");
  RESOLVE(condDestroy, "pthread_cond_destroy");
  RESOLVE(condWait, "pthread_cond_wait");
  RESOLVE(condTimedwait, "pthread_cond_timedwait");
  RESOLVE(condClockwait, "pthread_cond_clockwait");
  RESOLVE(condSignal, "pthread_cond_signal");
  RESOLVE(condBroadcast, "pthread_cond_broadcast");
  RESOLVE(sleep, "sleep");
  RESOLVE(usleep, "usleep");
  RESOLVE(nanosleep, "nanosleep");
  RESOLVE(clockNanosleep, "clock_nanosleep");
  RESOLVE(schedYield, "sched_yield");
  RESOLVE(clockGettime, "clock_gettime");
  RESOLVE(gettimeofday, "gettimeofday");
  RESOLVE(time, "time");
  // reuseEndOnMain sends the run's status through this pointer.
  RESOLVE(write, "write");
  RESOLVE(fwrite, "fwrite");
  RESOLVE(fputs, "fputs");
  RESOLVE(puts, "puts");
  RESOLVE(fputc, "fputc");
  RESOLVE(putc, "putc");
  RESOLVE(vfprintf, "vfprintf");
  // The _chk names are the entry points that fortified builds call; they take extra arguments, so
  // each has a field of its own.
  RESOLVE(vfprintfChk, "__vfprintf_chk");
  // reuseAtExit flushes all streams with this before exit_group, which would drop what they still
  // buffer.
  RESOLVE(fflush, "fflush");
  RESOLVE(fread, "fread");
  RESOLVE(freadChk, "__fread_chk");
  RESOLVE(fgets, "fgets");
  RESOLVE(fgetsChk, "__fgets_chk");
  RESOLVE(fgetc, "fgetc");
  RESOLVE(getc, "getc");
  // glibc's headers redirect vfscanf to this name for C99 and later.
  RESOLVE(vfscanf, "__isoc99_vfscanf");
  RESOLVE(getdelim, "getdelim");
  RESOLVE(fseek, "fseek");
  RESOLVE(fseeko, "fseeko");
  RESOLVE(ftell, "ftell");
  RESOLVE(ftello, "ftello");
  RESOLVE(rewind, "rewind");
  RESOLVE(fgetpos, "fgetpos");
  RESOLVE(fsetpos, "fsetpos");
  RESOLVE(fclose, "fclose");
  RESOLVE(freopen, "freopen");
  RESOLVE(fcloseall, "fcloseall");
  RESOLVE(pclose, "pclose");
  RESOLVE(read, "read");
  RESOLVE(readChk, "__read_chk");
  RESOLVE(pread, "pread");
  RESOLVE(pwrite, "pwrite");
  RESOLVE(readv, "readv");
  RESOLVE(writev, "writev");
  RESOLVE(recv, "recv");
  RESOLVE(send, "send");
  RESOLVE(recvfrom, "recvfrom");
  RESOLVE(sendto, "sendto");
  RESOLVE(recvmsg, "recvmsg");
  RESOLVE(sendmsg, "sendmsg");
  RESOLVE(lseek, "lseek");
  RESOLVE(eventfdRead, "eventfd_read");
  RESOLVE(eventfdWrite, "eventfd_write");
  RESOLVE(vdprintf, "vdprintf");
  RESOLVE(vdprintfChk, "__vdprintf_chk");
  RESOLVE(recvChk, "__recv_chk");
  RESOLVE(recvfromChk, "__recvfrom_chk");
  RESOLVE(preadChk, "__pread_chk");
  RESOLVE(pipe, "pipe");
  RESOLVE(pipe2, "pipe2");
  RESOLVE(closedir, "closedir");
  RESOLVE(rwlockInit, "pthread_rwlock_init");
  RESOLVE(rwlockDestroy, "pthread_rwlock_destroy");
  RESOLVE(rwlockRdlock, "pthread_rwlock_rdlock");
  RESOLVE(rwlockWrlock, "pthread_rwlock_wrlock");
  RESOLVE(rwlockTryrdlock, "pthread_rwlock_tryrdlock");
  RESOLVE(rwlockTrywrlock, "pthread_rwlock_trywrlock");
  RESOLVE(rwlockTimedrdlock, "pthread_rwlock_timedrdlock");
  RESOLVE(rwlockTimedwrlock, "pthread_rwlock_timedwrlock");
  RESOLVE(rwlockClockrdlock, "pthread_rwlock_clockrdlock");
  RESOLVE(rwlockClockwrlock, "pthread_rwlock_clockwrlock");
  RESOLVE(rwlockUnlock, "pthread_rwlock_unlock");
  RESOLVE(semInit, "sem_init");
  RESOLVE(semDestroy, "sem_destroy");
  RESOLVE(semWait, "sem_wait");
  RESOLVE(semTrywait, "sem_trywait");
  RESOLVE(semTimedwait, "sem_timedwait");
  RESOLVE(semClockwait, "sem_clockwait");
  RESOLVE(semPost, "sem_post");
  RESOLVE(semGetvalue, "sem_getvalue");
  RESOLVE(semOpen, "sem_open");
  RESOLVE(semClose, "sem_close");
  RESOLVE(semUnlink, "sem_unlink");
  RESOLVE(barrierInit, "pthread_barrier_init");
  RESOLVE(barrierWait, "pthread_barrier_wait");
  RESOLVE(barrierDestroy, "pthread_barrier_destroy");
  RESOLVE(spinInit, "pthread_spin_init");
  RESOLVE(spinLock, "pthread_spin_lock");
  RESOLVE(spinTrylock, "pthread_spin_trylock");
  RESOLVE(spinUnlock, "pthread_spin_unlock");
  RESOLVE(spinDestroy, "pthread_spin_destroy");
  RESOLVE(once, "pthread_once");
  RESOLVE(fork, "fork");
  RESOLVE(mmap, "mmap");
  RESOLVE(munmap, "munmap");
  RESOLVE(mprotect, "mprotect");
  RESOLVE(mremap, "mremap");
  RESOLVE(syscall, "syscall");
  RESOLVE(clone, "clone");
  RESOLVE(thrdCreate, "thrd_create");
  RESOLVE(thrdJoin, "thrd_join");
  RESOLVE(thrdExit, "thrd_exit");
  RESOLVE(thrdSleep, "thrd_sleep");
  RESOLVE(mtxInit, "mtx_init");
  RESOLVE(mtxLock, "mtx_lock");
  RESOLVE(mtxTimedlock, "mtx_timedlock");
  RESOLVE(mtxTrylock, "mtx_trylock");
  RESOLVE(mtxUnlock, "mtx_unlock");
  RESOLVE(mtxDestroy, "mtx_destroy");
  RESOLVE(cndWait, "cnd_wait");
  RESOLVE(cndTimedwait, "cnd_timedwait");
  RESOLVE(cndSignal, "cnd_signal");
  RESOLVE(cndBroadcast, "cnd_broadcast");
  RESOLVE(cndInit, "cnd_init");
  RESOLVE(cndDestroy, "cnd_destroy");
  RESOLVE(callOnce, "call_once");
  RESOLVE(timespecGet, "timespec_get");
  RESOLVE(execve, "execve");
  RESOLVE(execv, "execv");
  RESOLVE(execvp, "execvp");
  RESOLVE(execvpe, "execvpe");
  // Only the presence of the variable counts, not its value.
  active = getenv(VESK_EXPLORE_ENV) != NULL;
  // Release order, after every store above: a thread that reads 1 with acquire order also sees the
  // full table and active.
  __atomic_store_n(&realFound, 1, __ATOMIC_RELEASE);
  finding = 0;
}

// Repeats the search even if an earlier call has done it; the results are the same.
__attribute__((constructor)) static void initialise(void) {
  realFind();
  if (active) {
    // Before the program's constructors register theirs: they run after
    // every handler and static destructor of the program.
    atexit(reuseAtExit);
    // quick_exit keeps its own list of handlers and runs none of atexit's, so both registrations
    // are needed.
    at_quick_exit(reuseAtQuickExit);
  }
}
