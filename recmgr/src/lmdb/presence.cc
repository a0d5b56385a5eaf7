// presence.cc - opening a data file with this process's presence.
#include "lmdb/presence.h"

#include <cerrno>

#include "lmdb/file_identity.h"
#include "lmdb/status.h"
#include "recmgr.h"

namespace recmgr {

// Each pass opens the name afresh and closes its descriptor unless it succeeds; on success the
// caller owns out->fd and the lock taken through it.
Status OpenDataFile(const char* name, MutexLock& held, Clock::time_point deadline, DataFile* out) {
  for (;;) {
    // Never waiting: a FIFO put at the name must not hang the open.
    bool writable = true;
    FileHandle fd = platform::kNoFile;
    int err = platform::OpenExisting(name, true, &fd, true);
    // Only refusals to write lead to a read-only open; other errors, such as ENOENT, end the call.
    if (err == EACCES || err == EPERM || err == EROFS || err == ETXTBSY) {
      writable = false;
      err = platform::OpenExisting(name, false, &fd, true);
    }
    if (err != 0) return StatusFromLmdb(err, LmdbDoing::kOpen);
    bool first = false;
    if (writable) {
      err = TryLockBytes(fd, kPresenceByte, 1, LockMode::kExclusive);
      first = err == 0;
      // first stays false after this wait, even if the earlier holder has gone by then.
      if (err == EWOULDBLOCK)
        err = WaitLockBytes(fd, kPresenceByte, 1, LockMode::kShared, deadline, &held);
    }
    platform::NameKind kind;
    platform::FileIdentity now;
    if (err == 0 &&
        (!platform::IdentityOf(fd, &out->identity) || !platform::FileSize(fd, &out->size)))
      err = errno != 0 ? errno : EIO;
    // Looked up only once the lock is held, since the name may have been given to another file
    // during the wait.
    if (err == 0) err = platform::LookUpName(name, true, &kind, &now);
    if (err == 0 && now == out->identity) {
      out->fd = fd;
      out->regular = kind == platform::NameKind::kFile;
      out->writable = writable;
      out->first = first;
      return RM_STATUS_SUCCESS;
    }
    platform::CloseFile(fd);
    if (err == EWOULDBLOCK) return RM_STATUS_FILE_IN_USE;
    if (err != 0) return StatusFromLmdb(err, LmdbDoing::kOpen);
    // Tested after a full attempt, so even a deadline already past allows one try.
    if (Clock::now() >= deadline) return RM_STATUS_FILE_IN_USE;
    // Replaced while it was opened: open the new one.
  }
}

void SharePresence(FileHandle fd, int64_t byte) { TryLockBytes(fd, byte, 1, LockMode::kShared); }

}  // namespace recmgr
