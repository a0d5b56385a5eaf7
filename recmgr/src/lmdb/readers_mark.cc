// readers_mark.cc - the mark of readers without the lock table.
#include "lmdb/readers_mark.h"

#include <cerrno>

#include "failure.h"
#include "lmdb/status.h"
#include "recmgr.h"

namespace recmgr {

Status MarkForReading(FileHandle fd, Clock::time_point deadline) {
  const int err = WaitLockBytes(fd, kMarkByte, 1, LockMode::kShared, deadline);
  if (err == 0) return RM_STATUS_SUCCESS;
  if (err != EWOULDBLOCK) return StatusFromLmdb(err, LmdbDoing::kRead);
  NoteFailure("a writer's commit to the file held the read back for over the lock bound");
  return RM_STATUS_FILE_IN_USE;
}

void UnmarkAfterReading(FileHandle fd) { UnlockBytes(fd, kMarkByte, 1); }

Status ReadersMark::Enter(Clock::time_point deadline) {
  if (fd_ == platform::kNoFile) return RM_STATUS_SUCCESS;
  Status s = RM_STATUS_SUCCESS;
  // While a writer waits for the calls in flight, a new call waits for its
  // commit: overlapping calls would otherwise keep it out for good.
  const bool entered = WaitUntil(
      [&] {
        MutexLock g(mu_);
        if (LockedByOther(fd_, kWriterWaitingByte, 1, LockMode::kShared)) return false;
        if (calls_ == 0) s = MarkForReading(fd_, deadline);
        if (s == RM_STATUS_SUCCESS) ++calls_;
        return true;
      },
      deadline);
  if (entered) return s;
  NoteFailure("a writer's commit to the file held the read back for over the lock bound");
  return RM_STATUS_FILE_IN_USE;
}

void ReadersMark::Leave() {
  if (fd_ == platform::kNoFile) return;
  MutexLock g(mu_);
  if (--calls_ == 0) UnmarkAfterReading(fd_);
}

}  // namespace recmgr
