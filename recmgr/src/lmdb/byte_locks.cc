// byte_locks.cc - the bounded wait for byte-range locks.
#include "lmdb/byte_locks.h"

#include <cerrno>
#include <thread>

namespace recmgr {

bool WaitUntil(const std::function<bool()>& done, Clock::time_point deadline, MutexLock* held) {
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    // Asked before the clock is read, so a deadline already past still gets one try.
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    const auto sleep = [pause] { std::this_thread::sleep_for(pause); };
    if (held != nullptr)
      held->Without(sleep);
    else
      sleep();
    // Six doublings take 50 to 3200, where it stays.
    if (pause < std::chrono::microseconds(3200)) pause *= 2;
  }
}

int WaitLockBytes(FileHandle fd, int64_t start, int64_t length, LockMode mode,
                  Clock::time_point deadline, MutexLock* held) {
  int err = 0;
  WaitUntil(
      [&] {
        err = TryLockBytes(fd, start, length, mode);
        // Only a conflict is waited out; another error ends the wait at once, as success does.
        return err != EWOULDBLOCK;
      },
      deadline, held);
  // After a timeout, err still holds the last try's EWOULDBLOCK.
  return err;
}

}  // namespace recmgr
