// byte_locks.h - the locks recmgr takes on its files: open-file-description
// (OFD) byte-range locks on single bytes far past any data, and the one
// bounded wait for them.
//
// OFD locks belong to an open file description, as flock does: closing
// another descriptor of the file (LMDB's own) leaves them, a child of fork
// shares them until it closes its copy, and a change of mode is atomic.
// Unlike flock, a write lock needs a descriptor opened for writing, so a
// user who may only read a file can take none that excludes a writer; and
// readers' locks never conflict with each other.  Which byte means what,
// and the order in which they are taken, is written in doc/storage.md
// ("Locks").
#ifndef RECMGR_LMDB_BYTE_LOCKS_H
#define RECMGR_LMDB_BYTE_LOCKS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>

#include "mutex.h"
#include "platform/byte_range_locks.h"

namespace recmgr {

using Clock = std::chrono::steady_clock;

// Bytes of the data file.  Far past the end of any file, so that no read
// or write of data ever meets them.
constexpr int64_t kLastByte = std::numeric_limits<int64_t>::max() - 1;
// Read-locked by every process that uses the file's lock table, for as
// long as it has the file open; write-locked by a first opener while it
// decides about the lock file.
constexpr int64_t kPresenceByte = kLastByte - 3;
// Write-locked by a writer that waits to commit while readers without the
// lock table read: new calls of theirs hold back until it has committed.
constexpr int64_t kWriterWaitingByte = kLastByte - 2;
// Write-locked by the one writer of the file, for its whole transaction.
constexpr int64_t kGateByte = kLastByte - 1;
// Read-locked by a reader without the lock table during each of its
// calls; write-locked by a writer while it commits.
constexpr int64_t kMarkByte = kLastByte;
// The lock file has a presence byte too (LMDB itself locks its byte 0 and
// one byte per process id, all far below).
constexpr int64_t kLockFilePresenceByte = kPresenceByte;

// The primitive (platform/byte_range_locks.h): TryLockBytes, UnlockBytes,
// LockedByOther.
using platform::FileHandle;
using platform::LockedByOther;
using platform::LockMode;
using platform::TryLockBytes;
using platform::UnlockBytes;

// The one bounded wait of recmgr's file locks: asks done() until it says
// yes or deadline passes, pausing a little longer after each try (from
// 50 µs up to 3.2 ms), with `held` (if any) unlocked while it sleeps, so
// that the process's other calls go on.  Whether done() said yes.
bool WaitUntil(const std::function<bool()>& done, Clock::time_point deadline,
               MutexLock* held = nullptr);

// TryLockBytes until it holds or deadline passes: as TryLockBytes, and
// EWOULDBLOCK once deadline passed.
int WaitLockBytes(FileHandle fd, int64_t start, int64_t length, LockMode mode,
                  Clock::time_point deadline, MutexLock* held = nullptr);

}  // namespace recmgr

#endif  // RECMGR_LMDB_BYTE_LOCKS_H
