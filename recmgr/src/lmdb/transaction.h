// transaction.h - a write transaction on one LMDB file.
#ifndef RECMGR_LMDB_TRANSACTION_H
#define RECMGR_LMDB_TRANSACTION_H

#include <lmdb.h>

#include "lmdb/byte_locks.h"
#include "lmdb/sorted_load.h"
#include "storage.h"
#include "thread_identity.h"

namespace recmgr {

class LmdbFile;

class LmdbTransaction final : public Transaction {
 public:
  // deadline: the bound of the call that began it, which its commit
  // shares when it comes within that bound (a single insert).
  LmdbTransaction(LmdbFile* file, Clock::time_point deadline) : file_(file), deadline_(deadline) {}
  ~LmdbTransaction() override { Abort(); }

  // Called with the writer gate held, so LMDB's writer lock is free (but
  // for programs other than recmgr).  The map lock is held only until the
  // transaction has begun: from then on LMDB itself refuses to remap.
  Status Start();

  Status Insert(const uint8_t* stored, size_t stored_length, const uint8_t* const* index_keys,
                RecordId* id) override;
  Status Commit(bool full_sync) override;
  void Abort() override;

  MDB_txn* txn() const { return txn_; }
  // Writes the index entries held back (sorted_load.h) before a read
  // through this transaction.  An LMDB return code.
  int WriteHeldEntries();

 private:
  // LMDB has let go of its writer lock: now the gate opens.
  void End();
  bool OwnedHere() const { return owner_ == ThisThread(); }

  LmdbFile* file_;
  Clock::time_point deadline_;
  MDB_txn* txn_ = nullptr;
  ThreadIdentity owner_ = 0;
  RecordId next_id_ = 0;
  SortedLoad held_;
};

}  // namespace recmgr

#endif  // RECMGR_LMDB_TRANSACTION_H
