/* A fault injector loaded with LD_PRELOAD: the N-th call, counted over
 * write, fsync, fdatasync, rename, renameat and close, fails or ends the
 * process there. Only the close of a descriptor that was written or flushed
 * counts: closing what was only read cannot lose data.
 *   FERROLT_FAULT_AT    N (1 = the first call); unset or 0: never
 *   FERROLT_FAULT_MODE  "eio" (default), "enospc" or "kill" (SIGKILL)
 *   FERROLT_FAULT_MARK  a file created when the fault strikes, so a test
 *                       can tell a run that never reached call N
 * Built without sanitizers: it sits in front of the sanitizer runtime. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

enum fault_mode { fail_eio, fail_enospc, kill_process };

static long fault_at;
static long calls;
static enum fault_mode mode = fail_eio;
static const char* mark;

__attribute__((constructor)) static void read_settings(void) {
  const char* at = getenv("FERROLT_FAULT_AT");
  const char* chosen = getenv("FERROLT_FAULT_MODE");
  fault_at = at ? strtol(at, NULL, 10) : 0;
  if (chosen && strcmp(chosen, "enospc") == 0) mode = fail_enospc;
  if (chosen && strcmp(chosen, "kill") == 0) mode = kill_process;
  mark = getenv("FERROLT_FAULT_MARK");
}

/* True when this call is the one that fails; errno is then set. */
static int strikes(void) {
  if (fault_at <= 0 || __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST) != fault_at) return 0;
  if (mark) {
    /* Raw system calls: the wrapped ones would count themselves. */
    const long fd = syscall(SYS_openat, AT_FDCWD, mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) syscall(SYS_close, fd);
  }
  if (mode == kill_process) syscall(SYS_kill, getpid(), SIGKILL);
  errno = mode == fail_enospc ? ENOSPC : EIO;
  return 1;
}

/* Descriptors written or flushed and not yet closed. */
static unsigned char written[65536];

static void note_written(int fd) {
  if (fd >= 0 && fd < (int)sizeof written) written[fd] = 1;
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void* bytes, size_t count) {
  note_written(fd);
  if (strikes()) return -1;
  return NEXT(write)(fd, bytes, count);
}

int fsync(int fd) {
  note_written(fd);
  if (strikes()) return -1;
  return NEXT(fsync)(fd);
}

int fdatasync(int fd) {
  note_written(fd);
  if (strikes()) return -1;
  return NEXT(fdatasync)(fd);
}

int rename(const char* from, const char* to) {
  if (strikes()) return -1;
  return NEXT(rename)(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (strikes()) return -1;
  return NEXT(renameat)(from_dir, from, to_dir, to);
}

int close(int fd) {
  const int was_written = fd >= 0 && fd < (int)sizeof written && written[fd];
  if (was_written) written[fd] = 0;
  if (was_written && strikes()) {
    /* Linux frees the descriptor even when close reports an error. */
    const int error = errno;
    NEXT(close)(fd);
    errno = error;
    return -1;
  }
  return NEXT(close)(fd);
}
