// transaction.cc - inserts and commits.
#include "lmdb/transaction.h"

#include <cstring>

#include "lmdb/environment.h"
#include "lmdb/file.h"
#include "lmdb/layout.h"
#include "lmdb/status.h"
#include "recmgr.h"

namespace recmgr {

Status LmdbTransaction::Start() {
  std::shared_lock<std::shared_mutex> hold(file_->map_lock_.reader());
  int rc = mdb_txn_begin(file_->env_, nullptr, 0, &txn_);
  if (rc == MDB_MAP_RESIZED) {
    hold.unlock();
    Status s = file_->ResizeMap(0);
    if (s != RM_STATUS_SUCCESS) return s;
    hold.lock();
    rc = mdb_txn_begin(file_->env_, nullptr, 0, &txn_);
  }
  if (rc != MDB_SUCCESS) {
    txn_ = nullptr;
    return StatusFromLmdb(rc, LmdbDoing::kWrite);
  }
  owner_ = ThisThread();
  return RM_STATUS_SUCCESS;
}

void LmdbTransaction::End() {
  txn_ = nullptr;
  file_->gate_.Release();
}

Status LmdbTransaction::Insert(const uint8_t* stored, size_t stored_length,
                               const uint8_t* const* index_keys, RecordId* id) {
  if (txn_ == nullptr) return RM_STATUS_IO_ERROR;
  if (!OwnedHere()) return RM_STATUS_FILE_IN_USE;
  const FileSpec& spec = file_->spec_;
  const size_t nkeys = spec.keys.size();
  // Refuse duplicates before writing anything, so a refusal stores nothing.
  for (size_t k = 0; k < nkeys; ++k) {
    if (spec.keys[k].duplicates) continue;
    MDB_val kv{TrimmedLength(index_keys[k], spec.keys[k].length),
               const_cast<uint8_t*>(index_keys[k])};
    // While entries are held back the index is empty: they are its keys.
    if (held_.holding()) {
      if (held_.Holds(k, index_keys[k], kv.mv_size)) return RM_STATUS_DUPLICATE_KEY;
      continue;
    }
    MDB_val dv;
    int rc = mdb_get(txn_, file_->index_[k], &kv, &dv);
    if (rc == MDB_SUCCESS) return RM_STATUS_DUPLICATE_KEY;
    if (rc != MDB_NOTFOUND) return StatusFromLmdb(rc, LmdbDoing::kWrite);
  }
  if (next_id_ == 0) {
    MDB_cursor* c;
    int rc = mdb_cursor_open(txn_, file_->records_, &c);
    if (rc != MDB_SUCCESS) return StatusFromLmdb(rc, LmdbDoing::kWrite);
    MDB_val k, v;
    rc = mdb_cursor_get(c, &k, &v, MDB_LAST);
    mdb_cursor_close(c);
    if (rc == MDB_SUCCESS && k.mv_size == 8)
      next_id_ = GetId(k.mv_data) + 1;
    else if (rc == MDB_NOTFOUND)
      next_id_ = 1;
    else
      return rc == MDB_SUCCESS ? Status(RM_STATUS_IO_ERROR) : StatusFromLmdb(rc, LmdbDoing::kWrite);
    // A load into an empty file builds its indexes in key order.
    if (next_id_ == 1) rc = held_.Consider(txn_, spec, file_->index_);
    if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return StatusFromLmdb(rc, LmdbDoing::kWrite);
  }
  uint8_t idb[8];
  PutId(next_id_, idb);
  MDB_val idv{8, idb};
  MDB_val rv{stored_length, const_cast<uint8_t*>(stored)};
  int rc = mdb_put(txn_, file_->records_, &idv, &rv, MDB_APPEND);
  if (rc == MDB_SUCCESS && held_.holding()) {
    held_.Hold(index_keys, spec, next_id_);
    if (held_.full()) rc = held_.Write(txn_, file_->index_);
    if (rc != MDB_SUCCESS) return StatusFromLmdb(rc, LmdbDoing::kWrite);
    *id = next_id_++;
    return RM_STATUS_SUCCESS;
  }
  for (size_t k = 0; rc == MDB_SUCCESS && k < nkeys; ++k) {
    MDB_val kv{TrimmedLength(index_keys[k], spec.keys[k].length),
               const_cast<uint8_t*>(index_keys[k])};
    MDB_val dv{8, idb};
    rc = mdb_put(txn_, file_->index_[k], &kv, &dv, 0);
  }
  // A failed put leaves LMDB's transaction unusable; the caller aborts it.
  if (rc != MDB_SUCCESS) return StatusFromLmdb(rc, LmdbDoing::kWrite);
  *id = next_id_++;
  return RM_STATUS_SUCCESS;
}

int LmdbTransaction::WriteHeldEntries() {
  return txn_ ? held_.Write(txn_, file_->index_) : MDB_SUCCESS;
}

Status LmdbTransaction::Commit(bool full_sync) {
  if (txn_ == nullptr) return RM_STATUS_IO_ERROR;
  if (!OwnedHere()) return RM_STATUS_FILE_IN_USE;
  // The entries held back go in first, as any insert's would.
  int rc = held_.Write(txn_, file_->index_);
  if (rc != MDB_SUCCESS) {
    Abort();
    return StatusFromLmdb(RefineWriteError(rc, file_->env_), LmdbDoing::kWrite);
  }
  // Readers without the lock table must not read while the new meta page
  // is written; one that keeps reading past the bound costs the commit.
  // A commit soon after its begin (a single insert) waits only for what is
  // left of the bound its begin waited under: one call, one bound.
  const Clock::time_point now = Clock::now();
  Status held_out = file_->gate_.HoldOutReaders(now < deadline_ ? deadline_ : now + LockWait());
  if (held_out != RM_STATUS_SUCCESS) {
    Abort();
    return held_out;
  }
  rc = mdb_txn_commit(txn_);
  // Still the only writer: the version now on disk is recmgr's own work.
  if (rc == MDB_SUCCESS) file_->NoteCommitted();
  End();
  if (rc == MDB_SUCCESS && full_sync && !file_->env_full_sync_) rc = mdb_env_sync(file_->env_, 1);
  return StatusFromLmdb(RefineWriteError(rc, file_->env_), LmdbDoing::kWrite);
}

void LmdbTransaction::Abort() {
  if (txn_ == nullptr) return;
  held_.Drop();
  mdb_txn_abort(txn_);
  End();
}

}  // namespace recmgr
