// read_pool.h - read transactions of one file, lent for a read.
//
// Each LMDB read transaction holds one slot of the file's reader table,
// which all processes share (kMaxReaders).  Blocks do not keep one each
// for good: a read takes a reset transaction for its call, and gives it
// back at its end or, kept for the block's next call (kept_reads.h), once
// the block goes idle; so slots are used per concurrent or recent read,
// not per open block.  The pool is
// spread over shards by thread, so threads reading one file do not all
// take one mutex.
#ifndef RECMGR_LMDB_READ_POOL_H
#define RECMGR_LMDB_READ_POOL_H

#include <lmdb.h>

#include <vector>

#include "mutex.h"
#include "shards.h"

namespace recmgr {

class ReadPool {
 public:
  explicit ReadPool(MDB_env* env) : env_(env) {}
  // Leaves the transactions alone: only Clear ends them, so that a child
  // of fork never frees its parent's reader slots.
  ~ReadPool() = default;
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // A read transaction on the latest committed state: a renewed one of
  // the pool, or a new one.  An LMDB return code.
  int Take(MDB_txn** out);
  // Resets txn and keeps it for the next read.
  void Give(MDB_txn* txn);
  // Ends every kept transaction; before the environment is closed.
  void Clear();

 private:
  struct Shard {
    Mutex mu;
    std::vector<MDB_txn*> idle GUARDED_BY(mu);
  };
  MDB_env* env_;
  Shards<Shard> shards_;
};

}  // namespace recmgr

#endif  // RECMGR_LMDB_READ_POOL_H
