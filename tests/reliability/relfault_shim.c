/* An LD_PRELOAD shim that fails one chosen call of the record manager's
 * file work, the way a failing disk would, so that every error path can be
 * reached in turn.  Only calls on files under RELFAULT_DIR count.
 *
 *   RELFAULT_DIR    path prefix of the files whose calls count
 *   RELFAULT_CALLS  groups that count, comma-separated:
 *                   open, write, sync, truncate, mmap
 *   RELFAULT_NTH    the counted call that fails first (1 = the first)
 *   RELFAULT_MODE   "once" (only that call) or "persist" (it and every
 *                   later), or "powerloss": at that call the power goes
 *                   off: every write not yet flushed is undone (all of them,
 *                   or with RELFAULT_LOSS=some a random half), and the
 *                   process ends at once
 *   RELFAULT_ERRNO  errno of a failed call (default EIO)
 *   RELFAULT_LOG    file that receives one line per failed call
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum group { G_OPEN = 1, G_WRITE = 2, G_SYNC = 4, G_TRUNCATE = 8, G_MMAP = 16 };

static char dir[1024];
static size_t dir_length;
static int groups;
static long nth;
static int persist;
static int powerloss;
static int lose_some;
static int fault_errno = EIO;
static char log_path[1024];
static long counted; /* the shim is used by one thread at a time */

/* Mappings of counted files, so that msync of them counts too. */
static struct {
  char* start;
  size_t length;
} maps[64];

static int (*real_open)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);
static ssize_t (*real_pwritev)(int, const struct iovec*, int, off_t);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_msync)(void*, size_t, int);
static int (*real_ftruncate)(int, off_t);
static void* (*real_mmap)(void*, size_t, int, int, int, off_t);
static ssize_t (*real_pread)(int, void*, size_t, off_t);

static void copy_env(char* out, size_t size, const char* name) {
  const char* v = getenv(name);
  if (v) snprintf(out, size, "%s", v);
}

static int initialised;

__attribute__((constructor)) static void shim_init(void) {
  if (initialised) return;
  initialised = 1;
  real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  real_openat = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
  real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  real_pwrite = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
  real_writev = (ssize_t(*)(int, const struct iovec*, int))dlsym(RTLD_NEXT, "writev");
  real_pwritev = (ssize_t(*)(int, const struct iovec*, int, off_t))dlsym(RTLD_NEXT, "pwritev");
  real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  real_fdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  real_msync = (int (*)(void*, size_t, int))dlsym(RTLD_NEXT, "msync");
  real_ftruncate = (int (*)(int, off_t))dlsym(RTLD_NEXT, "ftruncate");
  real_mmap = (void* (*)(void*, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap");
  real_pread = (ssize_t(*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
  copy_env(dir, sizeof dir, "RELFAULT_DIR");
  dir_length = strlen(dir);
  copy_env(log_path, sizeof log_path, "RELFAULT_LOG");
  const char* calls = getenv("RELFAULT_CALLS");
  if (calls) {
    if (strstr(calls, "open")) groups |= G_OPEN;
    if (strstr(calls, "write")) groups |= G_WRITE;
    if (strstr(calls, "sync")) groups |= G_SYNC;
    if (strstr(calls, "truncate")) groups |= G_TRUNCATE;
    if (strstr(calls, "mmap")) groups |= G_MMAP;
  }
  const char* n = getenv("RELFAULT_NTH");
  nth = n ? atol(n) : 0;
  const char* mode = getenv("RELFAULT_MODE");
  persist = mode && strcmp(mode, "persist") == 0;
  powerloss = mode && strcmp(mode, "powerloss") == 0;
  const char* loss = getenv("RELFAULT_LOSS");
  lose_some = loss && strcmp(loss, "some") == 0;
  const char* e = getenv("RELFAULT_ERRNO");
  if (e && atoi(e) > 0) fault_errno = atoi(e);
}

static int path_counts(const char* path) {
  return dir_length > 0 && path && strncmp(path, dir, dir_length) == 0;
}

static int fd_counts(int fd) {
  char link[64], target[1024];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = 0;
  return path_counts(target);
}

static int addr_counts(const void* addr) {
  for (size_t i = 0; i < sizeof maps / sizeof maps[0]; ++i)
    if (maps[i].start && (const char*)addr >= maps[i].start &&
        (const char*)addr < maps[i].start + maps[i].length)
      return 1;
  return 0;
}

/* Writes not yet flushed, with the bytes they replaced, so that a power
 * loss can undo them.  A write through a descriptor opened with O_DSYNC or
 * O_SYNC is on the disk when it returns and is not kept. */
struct undo {
  int fd;
  off_t at;
  size_t length;
  size_t had; /* bytes of the old contents that existed */
  char* old;
  struct undo* next;
};
static struct undo* undo_log;
static struct {
  int fd;
  off_t size;
} synced_size[16];

static void remember_size(int fd) {
  for (size_t i = 0; i < sizeof synced_size / sizeof synced_size[0]; ++i) {
    if (synced_size[i].fd == fd + 1) return;
    if (synced_size[i].fd == 0) {
      synced_size[i].fd = fd + 1;
      synced_size[i].size = lseek(fd, 0, SEEK_END);
      return;
    }
  }
}

static void keep_undo(int fd, off_t at, size_t length) {
  if (!powerloss || (fcntl(fd, F_GETFL) & O_DSYNC)) return; /* O_SYNC includes it */
  remember_size(fd);
  struct undo* u = calloc(1, sizeof *u);
  if (!u) return;
  u->fd = fd;
  u->at = at;
  u->length = length;
  u->old = malloc(length ? length : 1);
  const ssize_t got = u->old ? real_pread(fd, u->old, length, at) : -1;
  u->had = got > 0 ? (size_t)got : 0;
  u->next = undo_log;
  undo_log = u;
}

static int same_file(int a, int b) {
  struct stat sa, sb;
  return a == b || (fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
                    sa.st_ino == sb.st_ino);
}

/* A flush makes every write to the file durable, through any descriptor. */
static void flushed(int fd) {
  struct undo** p = &undo_log;
  while (*p) {
    if (same_file((*p)->fd, fd)) {
      struct undo* gone = *p;
      *p = gone->next;
      free(gone->old);
      free(gone);
    } else {
      p = &(*p)->next;
    }
  }
  for (size_t i = 0; i < sizeof synced_size / sizeof synced_size[0]; ++i)
    if (synced_size[i].fd && same_file(synced_size[i].fd - 1, fd))
      synced_size[i].size = lseek(fd, 0, SEEK_END);
}

/* The power goes off: undo unflushed writes, newest first, and end. */
static void lose_power(void) {
  unsigned seed = (unsigned)nth * 2654435761u;
  long undone = 0, kept = 0;
  for (struct undo* u = undo_log; u; u = u->next) {
    seed = seed * 1103515245u + 12345u;
    if (lose_some && (seed >> 16) % 2) {
      ++kept;
      continue;
    }
    if (u->had && real_pwrite(u->fd, u->old, u->had, u->at) < 0) { /* best effort */
    }
    ++undone;
  }
  /* What was appended and not flushed is gone too, unless a kept write
   * reaches past it. */
  for (size_t i = 0; i < sizeof synced_size / sizeof synced_size[0]; ++i) {
    if (!synced_size[i].fd) continue;
    const int fd = synced_size[i].fd - 1;
    off_t size = synced_size[i].size;
    if (lose_some)
      for (struct undo* u = undo_log; u; u = u->next)
        if (u->fd == fd && u->at + (off_t)u->length > size) size = u->at + (off_t)u->length;
    if (lseek(fd, 0, SEEK_END) > size && real_ftruncate(fd, size) != 0) { /* best effort */
    }
  }
  if (log_path[0]) {
    const int fd = real_open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char line[128];
      const int n =
          snprintf(line, sizeof line, "%ld powerloss undone %ld kept %ld\n", counted, undone, kept);
      if (real_write(fd, line, (size_t)n) < 0) { /* best effort */
      }
      close(fd);
    }
  }
  _exit(0);
}

/* Decides whether this counted call fails; logs the failure. */
static int fail_now(int group, int counts, const char* function) {
  shim_init(); /* a library's constructor may call in before ours */
  if (!(groups & group) || !counts || nth <= 0) return 0;
  ++counted;
  if (counted < nth || (!persist && counted > nth)) return 0;
  if (powerloss) lose_power();
  if (log_path[0] && real_open && real_write) {
    const int fd = real_open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char line[128];
      const int n = snprintf(line, sizeof line, "%ld %s\n", counted, function);
      if (real_write(fd, line, (size_t)n) < 0) { /* the log is best effort */
      }
      close(fd);
    }
  }
  errno = fault_errno;
  return 1;
}

static mode_t mode_of(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  if (fail_now(G_OPEN, path_counts(path), "open")) return -1;
  return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  if (fail_now(G_OPEN, path_counts(path), "open64")) return -1;
  return real_open(path, flags, mode);
}

int openat(int at, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  if (fail_now(G_OPEN, path_counts(path), "openat")) return -1;
  return real_openat(at, path, flags, mode);
}

int openat64(int at, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  if (fail_now(G_OPEN, path_counts(path), "openat64")) return -1;
  return real_openat(at, path, flags, mode);
}

static size_t iov_length(const struct iovec* iov, int count) {
  size_t n = 0;
  for (int i = 0; i < count; ++i) n += iov[i].iov_len;
  return n;
}

ssize_t write(int fd, const void* buf, size_t n) {
  const int counts = fd_counts(fd);
  if (fail_now(G_WRITE, counts, "write")) return -1;
  if (counts) keep_undo(fd, lseek(fd, 0, SEEK_CUR), n);
  return real_write(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  const int counts = fd_counts(fd);
  if (fail_now(G_WRITE, counts, "pwrite")) return -1;
  if (counts) keep_undo(fd, at, n);
  return real_pwrite(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
  const int counts = fd_counts(fd);
  if (fail_now(G_WRITE, counts, "pwrite64")) return -1;
  if (counts) keep_undo(fd, at, n);
  return real_pwrite(fd, buf, n, at);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  const int counts = fd_counts(fd);
  if (fail_now(G_WRITE, counts, "writev")) return -1;
  if (counts) keep_undo(fd, lseek(fd, 0, SEEK_CUR), iov_length(iov, count));
  return real_writev(fd, iov, count);
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t at) {
  const int counts = fd_counts(fd);
  if (fail_now(G_WRITE, counts, "pwritev")) return -1;
  if (counts) keep_undo(fd, at, iov_length(iov, count));
  return real_pwritev(fd, iov, count, at);
}

ssize_t pwritev64(int fd, const struct iovec* iov, int count, off_t at) {
  const int counts = fd_counts(fd);
  if (fail_now(G_WRITE, counts, "pwritev64")) return -1;
  if (counts) keep_undo(fd, at, iov_length(iov, count));
  return real_pwritev(fd, iov, count, at);
}

/* fsync and fdatasync both make the file's data durable: enough for the
 * record manager, which never relies on a size change alone. */
int fsync(int fd) {
  if (fail_now(G_SYNC, fd_counts(fd), "fsync")) return -1;
  const int r = real_fsync(fd);
  if (r == 0) flushed(fd);
  return r;
}

int fdatasync(int fd) {
  if (fail_now(G_SYNC, fd_counts(fd), "fdatasync")) return -1;
  const int r = real_fdatasync(fd);
  if (r == 0) flushed(fd);
  return r;
}

int msync(void* addr, size_t length, int flags) {
  if (fail_now(G_SYNC, addr_counts(addr), "msync")) return -1;
  return real_msync(addr, length, flags);
}

int ftruncate(int fd, off_t length) {
  if (fail_now(G_TRUNCATE, fd_counts(fd), "ftruncate")) return -1;
  return real_ftruncate(fd, length);
}

int ftruncate64(int fd, off_t length) {
  if (fail_now(G_TRUNCATE, fd_counts(fd), "ftruncate64")) return -1;
  return real_ftruncate(fd, length);
}

static void* map(void* addr, size_t length, int prot, int flags, int fd, off_t at,
                 const char* function) {
  const int counts = fd >= 0 && !(flags & MAP_ANONYMOUS) && fd_counts(fd);
  if (fail_now(G_MMAP, counts, function)) return MAP_FAILED;
  void* p = real_mmap(addr, length, prot, flags, fd, at);
  if (counts && p != MAP_FAILED) {
    for (size_t i = 0; i < sizeof maps / sizeof maps[0]; ++i)
      if (!maps[i].start) {
        maps[i].start = (char*)p;
        maps[i].length = length;
        break;
      }
  }
  return p;
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t at) {
  return map(addr, length, prot, flags, fd, at, "mmap");
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t at) {
  return map(addr, length, prot, flags, fd, at, "mmap64");
}
