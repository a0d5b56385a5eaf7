// writer_gate.cc - the bounded wait for the right to write a file.
#include "lmdb/writer_gate.h"

#include <cerrno>

#include "failure.h"
#include "lmdb/byte_locks.h"
#include "lmdb/status.h"
#include "recmgr.h"

namespace recmgr {

Status WriterGate::Acquire(std::chrono::steady_clock::time_point deadline) {
  const ThreadIdentity me = ThisThread();
  {
    MutexLock g(mu_);
    if (owner_ == me) return RM_STATUS_FILE_IN_USE;
    if (!freed_.WaitUntil(mu_, deadline, [&]() REQUIRES(mu_) { return owner_ == 0; }))
      return RM_STATUS_FILE_IN_USE;
    owner_ = me;
  }
  if (fd_ == platform::kNoFile) return RM_STATUS_SUCCESS;
  const int err = WaitLockBytes(fd_, kGateByte, 1, LockMode::kExclusive, deadline);
  if (err == 0) return RM_STATUS_SUCCESS;
  Leave();
  if (err != EWOULDBLOCK) return StatusFromLmdb(err, LmdbDoing::kWrite);
  NoteFailure(
      "another process has been writing the file (or a user keeps a lock on its gate) for over "
      "the lock bound");
  return RM_STATUS_FILE_IN_USE;
}

Status WriterGate::HoldOutReaders(std::chrono::steady_clock::time_point deadline) {
  if (fd_ == platform::kNoFile) return RM_STATUS_SUCCESS;
  // Nobody reading without the table: one lock over the gate (ours
  // already) and the mark.  The waiting byte is only for a writer that
  // waits: a call that begins meanwhile waits for the mark all the same,
  // and where each byte is a lock of its own (Windows) it is two requests
  // fewer per commit.
  if (TryLockBytes(fd_, kGateByte, 2, LockMode::kExclusive) == 0) return RM_STATUS_SUCCESS;
  // Such readers are in a call: say that a writer waits, so that no new
  // call of theirs begins, and wait for those in flight.  A user who keeps
  // a read lock on the waiting byte only takes away that head start.
  TryLockBytes(fd_, kWriterWaitingByte, 1, LockMode::kExclusive);
  const int err = WaitLockBytes(fd_, kGateByte, 2, LockMode::kExclusive, deadline);
  if (err == 0) return RM_STATUS_SUCCESS;
  if (err != EWOULDBLOCK) return StatusFromLmdb(err, LmdbDoing::kWrite);
  NoteFailure("a reader without write access has been reading the file for over the lock bound");
  return RM_STATUS_FILE_IN_USE;
}

void WriterGate::Release() {
  if (fd_ != platform::kNoFile) UnlockBytes(fd_, kWriterWaitingByte, 3);
  Leave();
}

void WriterGate::Leave() {
  {
    MutexLock g(mu_);
    owner_ = 0;
  }
  freed_.NotifyOne();
}

}  // namespace recmgr
