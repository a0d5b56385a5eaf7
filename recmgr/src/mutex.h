// mutex.h - the engine's locks of shared state, in the form the thread-
// safety analysis reads (thread_annotations.h): a Mutex, a MutexLock that
// holds one for a scope (and may let it go while a wait sleeps), and a
// CondVar whose waits hold the mutex as far as their callers can tell.
// Underneath they are std::mutex and std::condition_variable.
#ifndef RECMGR_MUTEX_H
#define RECMGR_MUTEX_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "thread_annotations.h"

namespace recmgr {

class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }
  // Runs sleep without the lock, for a wait on something other than the
  // state it guards (another process's lock): what the lock guards may
  // change meanwhile.
  template <typename Sleep>
  void Without(Sleep sleep) NO_THREAD_SAFETY_ANALYSIS {
    mu_.Unlock();
    sleep();
    mu_.Lock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

class CondVar {
 public:
  // Waits, with mu held (and let go while asleep), until done() or the
  // deadline.  Returns done().  done runs with mu held: annotate it
  // REQUIRES(mu) where it reads what mu guards.
  template <typename Done>
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline, Done done)
      REQUIRES(mu) {
    std::unique_lock<std::mutex> held(mu.mu_, std::adopt_lock);
    const bool ok = cv_.wait_until(held, deadline, done);
    held.release();  // still held: the caller's
    return ok;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace recmgr

#endif  // RECMGR_MUTEX_H
