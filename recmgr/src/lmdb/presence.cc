// presence.cc - opening a data file with this process's presence.
#include "lmdb/presence.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lmdb/file_identity.h"
#include "lmdb/status.h"
#include "recmgr.h"

namespace recmgr {

Status OpenDataFile(const char* name, MutexLock& held, Clock::time_point deadline, DataFile* out) {
  for (;;) {
    // O_NONBLOCK: a FIFO put at the name must not hang the open.
    bool writable = true;
    int fd = ::open(name, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
      writable = false;
      fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }
    if (fd < 0) return StatusFromLmdb(errno, LmdbDoing::kOpen);
    bool first = false;
    int err = 0;
    if (writable) {
      err = TryLockBytes(fd, kPresenceByte, 1, LockMode::kExclusive);
      first = err == 0;
      if (err == EWOULDBLOCK)
        err = WaitLockBytes(fd, kPresenceByte, 1, LockMode::kShared, deadline, &held);
    }
    struct stat now;
    if (err == 0 && (::fstat(fd, &out->st) != 0 || ::stat(name, &now) != 0)) err = errno;
    if (err == 0 && IdentityOf(out->st) == IdentityOf(now)) {
      out->fd = fd;
      out->writable = writable;
      out->first = first;
      return RM_STATUS_SUCCESS;
    }
    ::close(fd);
    if (err == EWOULDBLOCK) return RM_STATUS_FILE_IN_USE;
    if (err != 0) return StatusFromLmdb(err, LmdbDoing::kOpen);
    if (Clock::now() >= deadline) return RM_STATUS_FILE_IN_USE;
    // Replaced while it was opened: open the new one.
  }
}

void SharePresence(int fd, off_t byte) { TryLockBytes(fd, byte, 1, LockMode::kShared); }

}  // namespace recmgr
