// thread_identity.h - who owns a lock or a transaction.
//
// std::thread::id values are reused once a thread has ended, so a new
// thread could be taken for the owner of a dead one's transaction.  These
// numbers are never reused in a process.
#ifndef RECMGR_THREAD_IDENTITY_H
#define RECMGR_THREAD_IDENTITY_H

#include <atomic>
#include <cstdint>

namespace recmgr {

using ThreadIdentity = uint64_t;  // 0 is nobody

inline ThreadIdentity ThisThread() {
  static std::atomic<ThreadIdentity> next{1};
  thread_local const ThreadIdentity mine = next.fetch_add(1);
  return mine;
}

}  // namespace recmgr

#endif  // RECMGR_THREAD_IDENTITY_H
