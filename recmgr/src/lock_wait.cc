// lock_wait.cc - the calling thread's bound on lock waits.
#include "recmgr.h"
#include "storage.h"

namespace recmgr {

thread_local std::chrono::milliseconds kLockWait = kDefaultLockWait;

}  // namespace recmgr

extern "C" RECMGR_API void recmgr_set_lock_wait(int32_t milliseconds) {
  recmgr::kLockWait = milliseconds < 0 ? std::chrono::milliseconds(recmgr::kDefaultLockWait)
                                       : std::chrono::milliseconds(milliseconds);
}
