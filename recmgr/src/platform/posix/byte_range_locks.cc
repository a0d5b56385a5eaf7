// byte_range_locks.cc - OFD byte-range locks.
#include "platform/byte_range_locks.h"

#include <fcntl.h>

#include <cerrno>

namespace recmgr {
namespace platform {
namespace {

// Takes, drops and queries byte-range locks with fcntl's open-file-description commands, each call
// describing its bytes by a struct flock counted from the start of the file. Nothing is remembered
// here between calls: the kernel holds the locks.
struct flock Range(short type, int64_t start, int64_t length) {
  // The zeroing is needed: the OFD commands answer EINVAL unless l_pid is 0, and TryLockBytes
  // would take that for a file system without locks.
  struct flock l = {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = off_t(start);
  l.l_len = off_t(length);
  return l;
}

short TypeOf(LockMode mode) { return mode == LockMode::kShared ? F_RDLCK : F_WRLCK; }

bool Unsupported(int err) {
  return err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EINVAL;
}

}  // namespace

int TryLockBytes(FileHandle file, int64_t start, int64_t length, LockMode mode) {
  struct flock l = Range(TypeOf(mode), start, length);
  for (;;) {
    if (::fcntl(file, F_OFD_SETLK, &l) == 0) return 0;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EACCES) return EWOULDBLOCK;
    return Unsupported(err) ? 0 : err;
  }
}

void UnlockBytes(FileHandle file, int64_t start, int64_t length) {
  struct flock l = Range(F_UNLCK, start, length);
  while (::fcntl(file, F_OFD_SETLK, &l) != 0 && errno == EINTR) {
  }
}

bool LockedByOther(FileHandle file, int64_t start, int64_t length, LockMode mode) {
  struct flock l = Range(TypeOf(mode), start, length);
  // F_OFD_GETLK overwrites l with a conflicting lock, or sets only its type to F_UNLCK when there
  // is none. A query that fails counts as not locked.
  return ::fcntl(file, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
}

bool LockedByOther(FileHandle file, int64_t start, int64_t length, LockMode mode,
                   int64_t* holder) {
  struct flock l = Range(TypeOf(mode), start, length);
  *holder = -1;
  if (::fcntl(file, F_OFD_GETLK, &l) != 0 || l.l_type == F_UNLCK) return false;
  if (l.l_pid > 0) *holder = l.l_pid;
  return true;
}

void ForgetLocks(FileHandle) {}

}  // namespace platform
}  // namespace recmgr
