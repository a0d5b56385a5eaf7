// byte_range_locks.cc - byte-range locks with LockFileEx.
//
// Windows locks differ from OFD locks: an unlock must name exactly a range
// that was locked; a handle may stack a shared lock on its own exclusive
// one (the first unlock then drops the exclusive one); a handle conflicts
// with its own exclusive lock.  recmgr locks only a few bytes, so each
// byte is locked on its own and the mode each handle holds it in is kept
// here; a change of mode is done as OFD locks would have it.
#include "platform/byte_range_locks.h"

#include <windows.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "platform/errors.h"

namespace recmgr {
namespace platform {
namespace {

using Key = std::pair<FileHandle, int64_t>;

std::mutex& HeldMutex() {
  static std::mutex* mu = new std::mutex;  // never destroyed: used at exit
  return *mu;
}
std::map<Key, LockMode>& Held() {
  static std::map<Key, LockMode>* held = new std::map<Key, LockMode>;
  return *held;
}

OVERLAPPED At(int64_t byte) {
  OVERLAPPED o = {};
  o.Offset = DWORD(uint64_t(byte) & 0xFFFFFFFFu);
  o.OffsetHigh = DWORD(uint64_t(byte) >> 32);
  return o;
}

// 0, EWOULDBLOCK, or an errno value.
int LockByte(FileHandle file, int64_t byte, LockMode mode) {
  OVERLAPPED o = At(byte);
  const DWORD flags =
      LOCKFILE_FAIL_IMMEDIATELY | (mode == LockMode::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (LockFileEx(file, flags, 0, 1, 0, &o)) return 0;
  const DWORD err = GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return EWOULDBLOCK;
  return ErrnoFromSystem(int(err));
}

void UnlockByte(FileHandle file, int64_t byte) {
  OVERLAPPED o = At(byte);
  UnlockFileEx(file, 0, 1, 0, &o);
}

// One byte to mode; the caller holds HeldMutex().
int ChangeByte(FileHandle file, int64_t byte, LockMode mode) {
  std::map<Key, LockMode>& held = Held();
  const auto it = held.find(Key(file, byte));
  if (it == held.end()) {
    const int err = LockByte(file, byte, mode);
    if (err == 0) held[Key(file, byte)] = mode;
    return err;
  }
  if (it->second == mode) return 0;
  if (mode == LockMode::kShared) {
    // Shared on top of our exclusive, then the exclusive one goes: no
    // moment without a lock.
    const int err = LockByte(file, byte, LockMode::kShared);
    if (err != 0) return err;
    UnlockByte(file, byte);
    it->second = LockMode::kShared;
    return 0;
  }
  UnlockByte(file, byte);
  const int err = LockByte(file, byte, LockMode::kExclusive);
  if (err == 0) {
    it->second = LockMode::kExclusive;
    return 0;
  }
  // Back to shared if it can be had; else the byte is no longer held.
  if (LockByte(file, byte, LockMode::kShared) != 0) held.erase(it);
  return err;
}

}  // namespace

int TryLockBytes(FileHandle file, int64_t start, int64_t length, LockMode mode) {
  std::lock_guard<std::mutex> g(HeldMutex());
  std::map<Key, LockMode> before;
  for (int64_t b = start; b < start + length; ++b) {
    const auto it = Held().find(Key(file, b));
    if (it != Held().end()) before[it->first] = it->second;
  }
  for (int64_t b = start; b < start + length; ++b) {
    const int err = ChangeByte(file, b, mode);
    if (err == 0) continue;
    // All or nothing: the bytes changed so far go back as they were.
    for (int64_t u = start; u < b; ++u) {
      const auto was = before.find(Key(file, u));
      if (was != before.end()) {
        ChangeByte(file, u, was->second);
      } else {
        UnlockByte(file, u);
        Held().erase(Key(file, u));
      }
    }
    return err;
  }
  return 0;
}

void UnlockBytes(FileHandle file, int64_t start, int64_t length) {
  std::lock_guard<std::mutex> g(HeldMutex());
  for (int64_t b = start; b < start + length; ++b) {
    const auto it = Held().find(Key(file, b));
    if (it == Held().end()) continue;
    UnlockByte(file, b);
    Held().erase(it);
  }
}

bool LockedByOther(FileHandle file, int64_t start, int64_t length, LockMode mode) {
  // Windows cannot ask who holds a lock: try the conflicting lock, and
  // give it back at once.  Only for bytes this handle does not hold.
  std::lock_guard<std::mutex> g(HeldMutex());
  for (int64_t b = start; b < start + length; ++b) {
    if (Held().count(Key(file, b)) != 0) continue;
    const LockMode probe = mode == LockMode::kShared ? LockMode::kShared : LockMode::kExclusive;
    const int err = LockByte(file, b, probe);
    if (err == EWOULDBLOCK) return true;
    if (err == 0) UnlockByte(file, b);
  }
  return false;
}

bool LockedByOther(FileHandle file, int64_t start, int64_t length, LockMode mode,
                   int64_t* holder) {
  *holder = -1;  // LockFileEx cannot say who holds a lock
  return LockedByOther(file, start, length, mode);
}

void ForgetLocks(FileHandle file) {
  std::lock_guard<std::mutex> g(HeldMutex());
  std::map<Key, LockMode>& held = Held();
  for (auto it = held.lower_bound(Key(file, INT64_MIN));
       it != held.end() && it->first.first == file;)
    it = held.erase(it);
}

}  // namespace platform
}  // namespace recmgr
