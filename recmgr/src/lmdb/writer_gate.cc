// writer_gate.cc - the bounded wait for the right to write a file.
#include "lmdb/writer_gate.h"

#include <sys/file.h>

#include <cerrno>

#include "lmdb/file_lock.h"
#include "lmdb/status.h"
#include "recmgr.h"

namespace recmgr {

Status WriterGate::Acquire(std::chrono::steady_clock::time_point deadline) {
  const ThreadIdentity me = ThisThread();
  {
    std::unique_lock<std::mutex> g(mu_);
    if (owner_ == me) return RM_STATUS_FILE_IN_USE;
    if (!freed_.wait_until(g, deadline, [&] { return owner_ == 0; })) return RM_STATUS_FILE_IN_USE;
    owner_ = me;
  }
  if (fd_ < 0) return RM_STATUS_SUCCESS;
  // Where the file system has no flock, LMDB's own lock still holds.
  const int err = WaitFlock(fd_, LOCK_EX, deadline);
  if (err == 0) return RM_STATUS_SUCCESS;
  Leave();
  return err == EWOULDBLOCK ? Status(RM_STATUS_FILE_IN_USE)
                            : StatusFromLmdb(err, LmdbDoing::kWrite);
}

void WriterGate::Release() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  Leave();
}

void WriterGate::Leave() {
  {
    std::lock_guard<std::mutex> g(mu_);
    owner_ = 0;
  }
  freed_.notify_one();
}

}  // namespace recmgr
