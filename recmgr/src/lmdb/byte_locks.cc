// byte_locks.cc - OFD byte-range locks and their bounded wait.
#include "lmdb/byte_locks.h"

#include <fcntl.h>

#include <cerrno>
#include <thread>

namespace recmgr {
namespace {

struct flock Range(short type, off_t start, off_t length) {
  struct flock l = {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = start;
  l.l_len = length;
  return l;
}

bool Unsupported(int err) {
  return err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EINVAL;
}

}  // namespace

int TryLockBytes(int fd, off_t start, off_t length, LockMode mode) {
  struct flock l = Range(static_cast<short>(mode), start, length);
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &l) == 0) return 0;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EACCES) return EWOULDBLOCK;
    return Unsupported(err) ? 0 : err;
  }
}

bool WaitUntil(const std::function<bool()>& done, Clock::time_point deadline, MutexLock* held) {
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    const auto sleep = [pause] { std::this_thread::sleep_for(pause); };
    if (held != nullptr)
      held->Without(sleep);
    else
      sleep();
    if (pause < std::chrono::microseconds(3200)) pause *= 2;
  }
}

int WaitLockBytes(int fd, off_t start, off_t length, LockMode mode, Clock::time_point deadline,
                  MutexLock* held) {
  int err = 0;
  WaitUntil(
      [&] {
        err = TryLockBytes(fd, start, length, mode);
        return err != EWOULDBLOCK;
      },
      deadline, held);
  return err;
}

void UnlockBytes(int fd, off_t start, off_t length) {
  struct flock l = Range(F_UNLCK, start, length);
  while (::fcntl(fd, F_OFD_SETLK, &l) != 0 && errno == EINTR) {
  }
}

bool LockedByOther(int fd, off_t start, off_t length, LockMode mode) {
  struct flock l = Range(static_cast<short>(mode), start, length);
  return ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
}

}  // namespace recmgr
