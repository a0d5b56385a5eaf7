// byte_range_locks.h - locks on byte ranges of an open file, the one
// primitive of recmgr's lock protocol (lmdb/byte_locks.h says which byte
// means what).  POSIX: open-file-description (OFD) locks.  Windows:
// LockFileEx, kept per byte by the handle that took it, with what the
// handle holds remembered in the process so that a change of mode and an
// overlapping range behave as OFD locks do.
#ifndef RECMGR_PLATFORM_BYTE_RANGE_LOCKS_H
#define RECMGR_PLATFORM_BYTE_RANGE_LOCKS_H

#include <cstdint>

#include "platform/files.h"

namespace recmgr {
namespace platform {

enum class LockMode { kShared, kExclusive };

// Takes (or changes to) mode on [start, start + length) of file, without
// waiting.  0 when held, and also where the file system has no byte-range
// locks (the file is then used unlocked); EWOULDBLOCK when another holds a
// conflicting lock; else an errno value.  On Windows a change from shared
// to exclusive lets the shared lock go before it tries (OFD locks change
// at once).
int TryLockBytes(FileHandle file, int64_t start, int64_t length, LockMode mode);

void UnlockBytes(FileHandle file, int64_t start, int64_t length);

// Whether another open file (description) holds a lock on the range that
// conflicts with mode (shared: a writer's; exclusive: anyone's).
bool LockedByOther(FileHandle file, int64_t start, int64_t length, LockMode mode);
// The same, with *holder the holding process's id where its lock tells it
// (a POSIX record lock of another program), else -1: an OFD lock, as
// recmgr takes, never tells, nor does Windows.
bool LockedByOther(FileHandle file, int64_t start, int64_t length, LockMode mode,
                   int64_t* holder);

// Forgets what file held, before it is closed (Windows: its locks go with
// the handle, and a later handle may get the same value).  POSIX: nothing.
void ForgetLocks(FileHandle file);

}  // namespace platform
}  // namespace recmgr

#endif  // RECMGR_PLATFORM_BYTE_RANGE_LOCKS_H
