// transaction.h - a write transaction on one LMDB file.
#ifndef RECMGR_LMDB_TRANSACTION_H
#define RECMGR_LMDB_TRANSACTION_H

#include <lmdb.h>

#include "lmdb/byte_locks.h"
#include "lmdb/replay_log.h"
#include "lmdb/sorted_load.h"
#include "storage.h"
#include "thread_identity.h"

namespace recmgr {

class LmdbFile;

class LmdbTransaction final : public Transaction {
 public:
  // deadline: the bound of the call that began it, which its commit
  // shares when it comes within that bound (a single insert).
  LmdbTransaction(LmdbFile* file, Clock::time_point deadline);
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
  // One insert into LMDB's transaction; an LMDB return code (MDB_KEYEXIST
  // for a duplicate refused before anything was written).
  int InsertNow(const uint8_t* stored, size_t stored_length, const uint8_t* const* index_keys,
                RecordId* id);
  // LMDB's transaction filled the map (MDB_MAP_FULL; still open when
  // txn_open, as a failed put leaves it, else already ended by a failed
  // commit): aborts it, grows the map, and does the logged inserts again
  // in a new transaction, under the writer gate held all the while (see
  // replay_log.h).  0, or the status that ended the transaction whole
  // (then the gate is open and every later call gives that status).
  Status DoAgainInLargerMap(bool txn_open);

  LmdbFile* file_;
  Clock::time_point deadline_;
  MDB_txn* txn_ = nullptr;
  ThreadIdentity owner_ = 0;
  RecordId next_id_ = 0;
  SortedLoad held_;
  // Where the map sizes the file it is kept near the data, and a large
  // transaction may outgrow it: its inserts are logged to be done again.
  // Elsewhere the map has room for all the disk can take, and nothing is
  // logged.
  bool logging_;
  ReplayLog log_;
  uint64_t used_at_begin_ = 0;  // the file's pages in bytes when it began
  Status failed_ = RM_STATUS_SUCCESS;  // what ended it whole, when it was not done again
};

}  // namespace recmgr

#endif  // RECMGR_LMDB_TRANSACTION_H
