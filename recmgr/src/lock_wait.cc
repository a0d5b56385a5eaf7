// lock_wait.cc - the calling thread's bound on lock waits.
#include "recmgr.h"
#include "storage.h"

namespace recmgr {

namespace {
thread_local std::chrono::milliseconds thread_lock_wait = kDefaultLockWait;
}  // namespace

std::chrono::milliseconds LockWait() { return thread_lock_wait; }

}  // namespace recmgr

extern "C" RECMGR_API void recmgr_set_lock_wait(int32_t milliseconds) {
  recmgr::thread_lock_wait = milliseconds < 0 ? std::chrono::milliseconds(recmgr::kDefaultLockWait)
                                              : std::chrono::milliseconds(milliseconds);
}
