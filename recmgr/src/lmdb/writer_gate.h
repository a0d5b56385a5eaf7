// writer_gate.h - the right to write one file, taken with a bound.
//
// LMDB's writer lock waits forever: two transactions that take two files
// in opposite orders deadlock, and a thread that asks again for the lock
// it holds waits for itself.  So a writer first passes this gate, which
// waits at most until a deadline, and only then begins LMDB's transaction,
// which then finds LMDB's lock free (but for programs other than recmgr).
// Threads of the process queue on a mutex and condition; processes on a
// flock of the lock file, tried again with a growing pause.
#ifndef RECMGR_LMDB_WRITER_GATE_H
#define RECMGR_LMDB_WRITER_GATE_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "file_spec.h"
#include "thread_identity.h"

namespace recmgr {

class WriterGate {
 public:
  // fd: the file's lock file, open for as long as the gate is used.
  void SetDescriptor(int fd) { fd_ = fd; }

  // 0 once this thread may write; 85 when it already may (it would wait
  // for itself) or the deadline passed; 2 on a failure of the flock.
  Status Acquire(std::chrono::steady_clock::time_point deadline);
  void Release();

 private:
  void Leave();

  std::mutex mu_;
  std::condition_variable freed_;
  ThreadIdentity owner_ = 0;  // guarded by mu_
  int fd_ = -1;
};

}  // namespace recmgr

#endif  // RECMGR_LMDB_WRITER_GATE_H
