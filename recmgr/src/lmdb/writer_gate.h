// writer_gate.h - the right to write one file, taken with a bound.
//
// LMDB's writer lock waits forever: two transactions that take two files
// in opposite orders deadlock, and a thread that asks again for the lock
// it holds waits for itself.  So a writer first passes this gate, which
// waits at most until a deadline, and only then begins LMDB's transaction,
// which then finds LMDB's lock free (but for programs other than recmgr).
// Threads of the process queue on a mutex and condition; processes on the
// data file's gate byte (byte_locks.h), which only a writer can lock.  At
// commit the writer widens its lock over the readers' mark byte, so that
// no reader without the lock table reads while the commit is made
// (readers_mark.h).
#ifndef RECMGR_LMDB_WRITER_GATE_H
#define RECMGR_LMDB_WRITER_GATE_H

#include <chrono>

#include "lmdb/byte_locks.h"
#include "status_code.h"
#include "mutex.h"
#include "thread_identity.h"

namespace recmgr {

class WriterGate {
 public:
  // fd: the data file, open for writing, for as long as the gate is used.
  void SetDescriptor(FileHandle fd) { fd_ = fd; }

  // 0 once this thread may write; 85 when it already may (it would wait
  // for itself) or the deadline passed; 2 on a failure of the lock.
  Status Acquire(std::chrono::steady_clock::time_point deadline);
  // With the gate held: keeps readers without the lock table out until
  // Release.  0, or 85 (the reason noted) when one still reads at deadline.
  Status HoldOutReaders(std::chrono::steady_clock::time_point deadline);
  void Release();

 private:
  void Leave();

  Mutex mu_;
  CondVar freed_;
  ThreadIdentity owner_ GUARDED_BY(mu_) = 0;
  FileHandle fd_ = platform::kNoFile;
};

}  // namespace recmgr

#endif  // RECMGR_LMDB_WRITER_GATE_H
