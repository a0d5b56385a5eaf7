// read_pool.cc - lending reset read transactions.
#include "lmdb/read_pool.h"

namespace recmgr {

// Lends transactions through per-thread shards: Take pops and renews an idle one or begins
// another, Give resets and stores it, and Clear aborts those still idle.
void ReadPool::Clear() {
  shards_.ForEach([](Shard& s) {
    MutexLock g(s.mu);
    for (MDB_txn* txn : s.idle) mdb_txn_abort(txn);
    s.idle.clear();
  });
}

int ReadPool::Take(MDB_txn** out) {
  Shard& s = shards_.Mine();
  MDB_txn* txn = nullptr;
  {
    MutexLock g(s.mu);
    if (!s.idle.empty()) {
      txn = s.idle.back();
      s.idle.pop_back();
    }
  }
  if (txn == nullptr) return mdb_txn_begin(env_, nullptr, MDB_RDONLY, out);
  int rc = mdb_txn_renew(txn);
  if (rc != MDB_SUCCESS) {
    // Already popped from its shard, so Clear could no longer end it.
    mdb_txn_abort(txn);
    return rc;
  }
  *out = txn;
  return MDB_SUCCESS;
}

void ReadPool::Give(MDB_txn* txn) {
  // Drops the snapshot but keeps the reader slot, so an idle transaction pins no old pages.
  mdb_txn_reset(txn);
  Shard& s = shards_.Mine();
  MutexLock g(s.mu);
  s.idle.push_back(txn);
}

}  // namespace recmgr
