// writer_gate.cc - the bounded wait for the right to write a file.
#include "lmdb/writer_gate.h"

#include <sys/file.h>

#include <cerrno>
#include <thread>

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
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return RM_STATUS_SUCCESS;
    const int err = errno;
    if (err == EINTR) continue;
    // Where the file system has no flock, LMDB's own lock still holds.
    if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL)
      return RM_STATUS_SUCCESS;
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      Leave();
      return err == EWOULDBLOCK ? Status(RM_STATUS_FILE_IN_USE)
                                : StatusFromLmdb(err, LmdbDoing::kWrite);
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(2)) pause *= 2;
  }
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
