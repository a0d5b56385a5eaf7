// started_thread.cc - starting a thread and waiting until it runs.
#include "started_thread.h"

#include <memory>
#include <system_error>
#include <thread>

#include "mutex.h"

namespace recmgr {

bool StartThread(std::function<void()> body) {
  // Shared with the thread, which may still be telling of its start when
  // a starter past the bound has gone.
  struct Start {
    Mutex mu;
    CondVar cv;
    bool begun GUARDED_BY(mu) = false;
  };
  const std::shared_ptr<Start> start = std::make_shared<Start>();
  try {
    std::thread([start, body = std::move(body)] {
      {
        MutexLock g(start->mu);
        start->begun = true;
      }
      start->cv.NotifyAll();
      body();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  MutexLock g(start->mu);
  start->cv.WaitUntil(start->mu, std::chrono::steady_clock::now() + kThreadStartBound,
                      [&]() REQUIRES(start->mu) { return start->begun; });
  return true;
}

}  // namespace recmgr
