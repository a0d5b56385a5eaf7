// errors.h - the system's error codes as the errno values recmgr maps to
// statuses.  LMDB's Windows build returns GetLastError() codes where its
// POSIX build returns errno values.
#ifndef RECMGR_PLATFORM_ERRORS_H
#define RECMGR_PLATFORM_ERRORS_H

namespace recmgr {
namespace platform {

// An errno value for code, a system error as LMDB or the system's own
// calls give it, or an errno value the seam gave (passed as it is) (POSIX: code itself, but a quota reached is ENOSPC).
// LMDB's own MDB_* codes pass through.
int ErrnoFromSystem(int code);

}  // namespace platform
}  // namespace recmgr

#endif  // RECMGR_PLATFORM_ERRORS_H
