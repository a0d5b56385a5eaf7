// readers_mark.h - readers without the lock table, and the writers that
// keep out of their way.
//
// A user who may read a file but not write its lock file cannot register
// in the table, by which readers tell writers which snapshot they still
// read.  Such a process reads with MDB_NOLOCK, and during each of its
// calls holds a read lock on the data file's mark byte (byte_locks.h).  A
// writer takes the mark exclusively only while it commits, so a call of
// such a reader never sees a commit: it reads the newest snapshot, and a
// transaction in progress writes only pages that neither the newest
// snapshot nor the one before it uses (LMDB reuses a page only once every
// reader has left the transaction that freed it), so its pages may be
// written at any time, its spills included; the meta page that makes a
// commit current is written under the exclusive mark.  Between calls the
// reader holds nothing.  Each wait is bounded: the reader's by one commit,
// the writer's by the calls in flight.
#ifndef RECMGR_LMDB_READERS_MARK_H
#define RECMGR_LMDB_READERS_MARK_H

#include "status_code.h"
#include "lmdb/byte_locks.h"
#include "mutex.h"

namespace recmgr {

// One process's mark on a file, shared by its threads.
class ReadersMark {
 public:
  // fd: any descriptor of the data file; none for a file read with a table.
  void SetDescriptor(FileHandle fd) { fd_ = fd; }
  bool used() const { return fd_ != platform::kNoFile; }

  // 0 once the call may read; 85 when a writer's commit outlasted deadline.
  Status Enter(Clock::time_point deadline);
  void Leave();

 private:
  Mutex mu_;
  unsigned calls_ GUARDED_BY(mu_) = 0;  // the mark is held while any runs
  FileHandle fd_ = platform::kNoFile;
};

// The mark held for one call, or for the open's own reads.
Status MarkForReading(FileHandle fd, Clock::time_point deadline);
void UnmarkAfterReading(FileHandle fd);

}  // namespace recmgr

#endif  // RECMGR_LMDB_READERS_MARK_H
