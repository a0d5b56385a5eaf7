// started_thread.h - a thread of the engine's own, already running when
// the call that made it returns.
//
// A thread that its process has made but that has not begun to run is a
// hazard when the process ends at that moment, which a program may do as
// soon as its call returns: under Wine (8.0) the ending process's threads
// are stopped by a signal whose handler, in a thread not yet begun, finds
// no state of the thread's and faults, and the process dies of SIGSEGV
// after its work.  So the call that starts one waits until it runs.
#ifndef RECMGR_STARTED_THREAD_H
#define RECMGR_STARTED_THREAD_H

#include <chrono>
#include <functional>

namespace recmgr {

// Past it, the starter goes on; the thread starts late, as it may.
constexpr std::chrono::seconds kThreadStartBound{5};

// Runs body on a detached thread of its own, and returns once that thread
// has begun (or after kThreadStartBound).  False, with body never run,
// when no thread could be made.
bool StartThread(std::function<void()> body);

}  // namespace recmgr

#endif  // RECMGR_STARTED_THREAD_H
