// transaction.cc - inserts and commits.
#include "lmdb/transaction.h"

#include <cstring>

#include "lmdb/environment.h"
#include "lmdb/file.h"
#include "lmdb/layout.h"
#include "failure.h"
#include "lmdb/status.h"
#include "platform/files.h"
#include "recmgr.h"

namespace recmgr {

// Carries one LMDB write transaction from Start through its inserts to Commit or Abort. An insert
// stores the record at once, while its index entries either wait in held_ or are put directly;
// Commit writes the waiting ones first. When logging_ is set, inserted records are also kept in
// log_, so that a full map can be answered by aborting, growing the map and replaying them. A null
// txn_ means no transaction is open, and failed_ keeps the reason if a replay failed. End forgets
// the handle and releases the gate.
LmdbTransaction::LmdbTransaction(LmdbFile* file, Clock::time_point deadline)
    : file_(file), deadline_(deadline), logging_(platform::MapSizesTheFile()) {}

Status LmdbTransaction::Start() {
  std::shared_lock<std::shared_mutex> hold(file_->map_lock_.reader());
  if (Status lost = file_->MapLost(); lost != RM_STATUS_SUCCESS) return lost;
  int rc = mdb_txn_begin(file_->env_, nullptr, 0, &txn_);
  if (rc == MDB_MAP_RESIZED) {
    // The map is resized without the shared lock, and things may change in that gap, so MapLost is
    // asked again after relocking. The begin is retried once; a second failure is returned.
    hold.unlock();
    Status s = file_->ResizeMap(0);
    if (s != RM_STATUS_SUCCESS) return s;
    hold.lock();
    if (Status lost = file_->MapLost(); lost != RM_STATUS_SUCCESS) return lost;
    rc = mdb_txn_begin(file_->env_, nullptr, 0, &txn_);
  }
  if (rc != MDB_SUCCESS) {
    txn_ = nullptr;
    return StatusFromLmdb(rc, LmdbDoing::kWrite);
  }
  owner_ = ThisThread();
  if (logging_) {
    MDB_envinfo info;
    MDB_stat st;
    mdb_env_info(file_->env_, &info);
    mdb_env_stat(file_->env_, &st);
    // Page numbers start at 0, hence the + 1: a last page of 99 with 4096-byte pages means 409600
    // bytes in use.
    used_at_begin_ = (uint64_t(info.me_last_pgno) + 1) * st.ms_psize;
  }
  return RM_STATUS_SUCCESS;
}

// Does not end LMDB's own transaction: callers must have committed or aborted it already.
void LmdbTransaction::End() {
  txn_ = nullptr;
  file_->gate_.Release();
}

Status LmdbTransaction::Insert(const uint8_t* stored, size_t stored_length,
                               const uint8_t* const* index_keys, RecordId* id) {
  if (txn_ == nullptr) return failed_ != RM_STATUS_SUCCESS ? failed_ : Status(RM_STATUS_IO_ERROR);
  if (!OwnedHere()) return RM_STATUS_FILE_IN_USE;
  int rc = InsertNow(stored, stored_length, index_keys, id);
  // The replay covers only records already logged, and this one is logged after it succeeds, so it
  // has to be inserted again. It may fill the new map too, hence a loop.
  while (rc == MDB_MAP_FULL && logging_) {
    const Status s = DoAgainInLargerMap(true);
    if (s != RM_STATUS_SUCCESS) return s;
    rc = InsertNow(stored, stored_length, index_keys, id);
  }
  // A failed put leaves LMDB's transaction unusable; the caller aborts it.
  if (rc == MDB_MAP_FULL) NoteMapFull(file_->env_);
  if (rc != MDB_SUCCESS) return StatusFromLmdb(rc, LmdbDoing::kWrite);
  if (logging_) log_.Add(*id, stored, stored_length, index_keys, file_->spec_);
  return RM_STATUS_SUCCESS;
}

// Shared by Insert and the replay, so it neither logs nor retries. next_id_ advances only once the
// record and its index entries are stored or held.
int LmdbTransaction::InsertNow(const uint8_t* stored, size_t stored_length,
                               const uint8_t* const* index_keys, RecordId* id) {
  const FileSpec& spec = file_->spec_;
  const size_t nkeys = spec.keys.size();
  // Refuse duplicates before writing anything, so a refusal stores nothing.
  for (size_t k = 0; k < nkeys; ++k) {
    if (spec.keys[k].duplicates) continue;
    MDB_val kv{TrimmedLength(index_keys[k], spec.keys[k].length),
               const_cast<uint8_t*>(index_keys[k])};
    // While entries are held back the index is empty: they are its keys.
    if (held_.holding()) {
      bool found = false;
      int rc = held_.Holds(k, index_keys[k], kv.mv_size, &found);
      if (rc != 0) return rc;
      if (found) return MDB_KEYEXIST;
      continue;
    }
    MDB_val dv;
    int rc = mdb_get(txn_, file_->index_[k], &kv, &dv);
    if (rc == MDB_SUCCESS) return MDB_KEYEXIST;
    if (rc != MDB_NOTFOUND) return rc;
  }
  // Zero means the last id has not been looked up in this transaction. A last id of 41 makes the
  // next 42, and an empty file starts at 1.
  if (next_id_ == 0) {
    MDB_cursor* c;
    int rc = mdb_cursor_open(txn_, file_->records_, &c);
    if (rc != MDB_SUCCESS) return rc;
    MDB_val k, v;
    rc = mdb_cursor_get(c, &k, &v, MDB_LAST);
    mdb_cursor_close(c);
    if (rc == MDB_SUCCESS && k.mv_size == 8)
      next_id_ = GetId(k.mv_data) + 1;
    else if (rc == MDB_NOTFOUND)
      next_id_ = 1;
    else
      return rc == MDB_SUCCESS ? MDB_CORRUPTED : rc;
    // A load into an empty file builds its indexes in key order.
    if (next_id_ == 1) rc = held_.Consider(txn_, spec, file_->index_, file_->name_);
    if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return rc;
  }
  uint8_t idb[8];
  PutId(next_id_, idb);
  MDB_val idv{8, idb};
  MDB_val rv{stored_length, const_cast<uint8_t*>(stored)};
  int rc = mdb_put(txn_, file_->records_, &idv, &rv, MDB_APPEND);
  if (rc == MDB_SUCCESS && held_.holding()) {
    // Hold may write the indexes itself when it cannot spill, so a full map can surface here as
    // well as from a direct put.
    rc = held_.Hold(index_keys, spec, next_id_, txn_, file_->index_);
    if (rc != MDB_SUCCESS) return rc;
    *id = next_id_++;
    return MDB_SUCCESS;
  }
  for (size_t k = 0; rc == MDB_SUCCESS && k < nkeys; ++k) {
    MDB_val kv{TrimmedLength(index_keys[k], spec.keys[k].length),
               const_cast<uint8_t*>(index_keys[k])};
    MDB_val dv{8, idb};
    rc = mdb_put(txn_, file_->index_[k], &kv, &dv, 0);
  }
  if (rc != MDB_SUCCESS) return rc;
  *id = next_id_++;
  return MDB_SUCCESS;
}

// txn_open is false after a failed commit, which has already freed LMDB's transaction; aborting it
// again would use a dead handle. On failure this ends the transaction itself, so callers only
// return.
Status LmdbTransaction::DoAgainInLargerMap(bool txn_open) {
  held_.Drop();
  if (txn_open) mdb_txn_abort(txn_);
  txn_ = nullptr;
  Status s = RM_STATUS_SUCCESS;
  for (;;) {
    if (!log_.whole()) {
      NoteFailure("the transaction outgrew the file's map and is too large to be done again "
                  "in a larger one; nothing of it was written: insert in smaller transactions");
      s = RM_STATUS_NO_MAP_SPACE;
      break;
    }
    MDB_envinfo info;
    mdb_env_info(file_->env_, &info);
    const size_t had = info.me_mapsize;
    const size_t want = GrownMapSize(had, used_at_begin_);
    if (want > had) s = file_->ResizeMap(want);
    if (s != RM_STATUS_SUCCESS) break;
    mdb_env_info(file_->env_, &info);
    // Without real growth the replay would fill the same map again and the loop would not end.
    if (info.me_mapsize <= had) {
      NoteFailure(MapCap() != 0 ? MapCapReached(had).c_str()
                                : "the transaction outgrew the file's map, which cannot grow "
                                  "further (the process's address space); nothing of it was "
                                  "written");
      s = RM_STATUS_NO_MAP_SPACE;
      break;
    }
    s = Start();
    if (s != RM_STATUS_SUCCESS) break;
    // Forces a fresh look at the last id, since the file may have changed between the abort and
    // the new begin.
    next_id_ = 0;
    bool same_ids = true;
    const int rc = log_.ForEach(file_->spec_, [&](const ReplayLog::Entry& e) {
      RecordId id = 0;
      int r = InsertNow(e.stored, e.stored_length, e.keys, &id);
      // Callers already have these ids, so the replay must produce the same ones. If another
      // program added two records meanwhile, the record known as 7 would become 9, and the replay
      // is given up.
      if (r == MDB_SUCCESS && id != e.id) {
        same_ids = false;
        r = MDB_CORRUPTED;
      }
      return r;
    });
    if (rc == MDB_SUCCESS) return RM_STATUS_SUCCESS;
    held_.Drop();
    mdb_txn_abort(txn_);
    txn_ = nullptr;
    // The larger map was still too small; the next turn grows it from its present size.
    if (rc == MDB_MAP_FULL) continue;
    if (!same_ids)
      NoteFailure("the transaction outgrew the file's map, and another program wrote the "
                  "file before it could be done again; nothing of it was written");
    s = same_ids ? StatusFromLmdb(RefineWriteError(rc, file_->env_), LmdbDoing::kWrite)
                 : Status(RM_STATUS_IO_ERROR);
    break;
  }
  failed_ = s;
  End();
  return s;
}

int LmdbTransaction::WriteHeldEntries() {
  if (txn_ == nullptr) return MDB_SUCCESS;
  int rc = held_.Write(txn_, file_->index_);
  while (rc == MDB_MAP_FULL && logging_) {
    // MDB_MAP_FULL is returned whatever stopped the replay; failed_ has the actual status, and the
    // transaction has ended.
    if (DoAgainInLargerMap(true) != RM_STATUS_SUCCESS) return MDB_MAP_FULL;
    rc = held_.Write(txn_, file_->index_);
  }
  return rc;
}

Status LmdbTransaction::Commit(bool full_sync) {
  if (txn_ == nullptr) return failed_ != RM_STATUS_SUCCESS ? failed_ : Status(RM_STATUS_IO_ERROR);
  if (!OwnedHere()) return RM_STATUS_FILE_IN_USE;
  bool readers_held_out = false;
  int rc;
  // Each turn begins with Write because a replay can fill held_ again. Readers are held out only
  // once, however many turns it takes.
  for (;;) {
    // The entries held back go in first, as any insert's would.
    rc = held_.Write(txn_, file_->index_);
    if (rc == MDB_MAP_FULL && logging_) {
      const Status s = DoAgainInLargerMap(true);
      if (s != RM_STATUS_SUCCESS) return s;
      continue;
    }
    if (rc != MDB_SUCCESS) {
      Abort();
      return StatusFromLmdb(RefineWriteError(rc, file_->env_), LmdbDoing::kWrite);
    }
    // Readers without the lock table must not read while the new meta
    // page is written; one that keeps reading past the bound costs the
    // commit.  A commit soon after its begin (a single insert) waits only
    // for what is left of the bound its begin waited under: one call, one
    // bound.
    if (!readers_held_out) {
      const Clock::time_point now = Clock::now();
      Status held_out =
          file_->gate_.HoldOutReaders(now < deadline_ ? deadline_ : now + LockWait());
      if (held_out != RM_STATUS_SUCCESS) {
        Abort();
        return held_out;
      }
      readers_held_out = true;
    }
    rc = mdb_txn_commit(txn_);
    // A failed commit has ended LMDB's transaction; one that filled the
    // map (saving the free list) is done again in a larger one.
    if (rc == MDB_MAP_FULL && logging_) {
      const Status s = DoAgainInLargerMap(false);
      if (s != RM_STATUS_SUCCESS) return s;
      continue;
    }
    break;
  }
  // Still the only writer: the version now on disk is recmgr's own work.
  if (rc == MDB_SUCCESS) file_->NoteCommitted();
  End();
  // The sync runs after the gate is released. If it fails, the error is returned although the
  // commit has already taken place.
  if (rc == MDB_SUCCESS && full_sync && !file_->env_full_sync_) rc = mdb_env_sync(file_->env_, 1);
  if (rc == MDB_MAP_FULL) NoteMapFull(file_->env_);
  return StatusFromLmdb(RefineWriteError(rc, file_->env_), LmdbDoing::kWrite);
}

void LmdbTransaction::Abort() {
  // Makes a repeated call, or one after Commit, harmless: the gate is not released twice.
  if (txn_ == nullptr) return;
  held_.Drop();
  mdb_txn_abort(txn_);
  End();
}

}  // namespace recmgr
