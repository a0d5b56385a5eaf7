// cursor.cc - reads through a borrowed read transaction, or through the
// client's write transaction.
#include "lmdb/cursor.h"

#include <cstring>

#include "lmdb/file.h"
#include "lmdb/layout.h"
#include "lmdb/status.h"
#include "lmdb/transaction.h"
#include "platform/maps.h"
#include "recmgr.h"

namespace recmgr {

namespace {

// A file is mapped without read-ahead (MDB_NORDAHEAD): a lookup reads a
// few pages, and read-ahead would make a cold one read megabytes.  A walk
// reads every page, and without read-ahead takes twice as long cold
// (dump, check): after this many steps in a row a cursor gives the map
// read-ahead back, for the rest of the process.
constexpr uint32_t kWalkSteps = 256;

}  // namespace

LmdbCursor::LmdbCursor(LmdbFile* file)
    : file_(file), keeps_(!file->mark_.used()), kept_(file) {}

LmdbCursor::~LmdbCursor() {
  Release();
  KeptReads::Get().Forget(&kept_);
  for (MDB_cursor*& c : read_cursors_)
    if (c) mdb_cursor_close(c);
}

void LmdbCursor::NoteStep(bool step, const Found& found) {
  if (!step) {
    steps_ = 0;
    return;
  }
  if (read_ahead_ || ++steps_ < kWalkSteps || found.record == nullptr) return;
  read_ahead_ = true;
  platform::ReadAheadAgain(found.record);
}

Status LmdbCursor::BeginRead(Transaction* txn, MDB_txn** out) {
  if (txn != nullptr) {
    LmdbTransaction* lt = static_cast<LmdbTransaction*>(txn);
    // What the transaction holds back must be in its indexes to be read
    // (writing it may fill the map: LMDB's transaction is then another).
    int rc = lt->WriteHeldEntries();
    if (rc != MDB_SUCCESS) return StatusFromLmdb(rc, LmdbDoing::kWrite);
    MDB_txn* w = lt->txn();
    if (w == nullptr) return RM_STATUS_IO_ERROR;
    if (w != write_txn_) {
      CloseWriteCursors();
      write_txn_ = w;
    }
    *out = w;
    return RM_STATUS_SUCCESS;
  }
  if (reading_) {
    *out = read_txn_;
    return RM_STATUS_SUCCESS;
  }
  for (int attempt = 0;; ++attempt) {
    int rc;
    // A kept transaction is read without the map lock: a remap waits for
    // the call that holds it and ends it first (KeptReads::EndAll), and
    // no call can claim it after that.  One lock per call, the block's.
    claimed_ = keeps_ && KeptReads::Get().Claim(&kept_);
    if (claimed_) {
      rc = ResumeKept();
      if (rc == MDB_SUCCESS) break;
    } else {
      // The map first, then the mark (doc/storage.md, "Locks").  Only a
      // reader without the lock table marks its calls: the others pay no
      // clock reading for a deadline they never wait on.
      hold_ = std::shared_lock<std::shared_mutex>(file_->map_lock_.reader());
      if (Status lost = file_->MapLost(); lost != RM_STATUS_SUCCESS) {
        hold_.unlock();
        return lost;
      }
      Status s = file_->mark_.used() ? file_->mark_.Enter(Clock::now() + LockWait())
                                     : Status(RM_STATUS_SUCCESS);
      if (s != RM_STATUS_SUCCESS) {
        hold_.unlock();
        return s;
      }
      rc = file_->readers_.Take(&read_txn_);
      renewed_ = 0;
      if (rc == MDB_SUCCESS) break;
      file_->mark_.Leave();
      hold_.unlock();
    }
    read_txn_ = nullptr;
    Status s;
    if (rc == MDB_MAP_RESIZED && attempt == 0) {
      s = file_->ResizeMap(0);
    } else if (rc == MDB_READERS_FULL && attempt == 0) {
      // Slots kept by this process's idle blocks are given back first.
      KeptReads::Get().EndAll(file_, false);
      s = RM_STATUS_SUCCESS;
    } else {
      s = StatusFromLmdb(rc, LmdbDoing::kRead);
    }
    if (s != RM_STATUS_SUCCESS) return s;
  }
  reading_ = true;
  *out = read_txn_;
  return RM_STATUS_SUCCESS;
}

int LmdbCursor::ResumeKept() {
  read_txn_ = kept_.txn;
  // The kept snapshot serves while it is the newest: its id against the
  // newest meta page's, which LMDB writes before a commit returns, so a
  // commit of this process is seen by its next read.
  MDB_envinfo info;
  mdb_env_info(file_->env_, &info);
  if (info.me_last_txnid == mdb_txn_id(read_txn_)) return MDB_SUCCESS;
  renewed_ = 0;
  mdb_txn_reset(read_txn_);
  const int rc = mdb_txn_renew(read_txn_);
  if (rc != MDB_SUCCESS) {
    KeptReads::Get().Unlist(&kept_);
    claimed_ = false;
    mdb_txn_abort(read_txn_);
  }
  return rc;
}

Status LmdbCursor::CursorFor(MDB_txn* txn, unsigned slot, bool unpositioned, MDB_cursor** out) {
  MDB_dbi dbi = slot == kRecordsSlot ? file_->records_ : file_->index_[slot];
  int rc = MDB_SUCCESS;
  if (txn == write_txn_) {
    if (!write_cursors_[slot]) rc = mdb_cursor_open(txn, dbi, &write_cursors_[slot]);
    *out = write_cursors_[slot];
  } else {
    MDB_cursor*& c = read_cursors_[slot];
    if (!c)
      rc = mdb_cursor_open(txn, dbi, &c);
    else if (unpositioned || !(renewed_ & (1u << slot)))
      rc = mdb_cursor_renew(txn, c);
    if (rc == MDB_SUCCESS) renewed_ |= 1u << slot;
    *out = c;
  }
  return StatusFromLmdb(rc, LmdbDoing::kRead);
}

Status LmdbCursor::FillRecord(MDB_txn* txn, RecordId id, Found* out) {
  uint8_t idb[8];
  PutId(id, idb);
  MDB_val k{8, idb}, v;
  int rc = mdb_get(txn, file_->records_, &k, &v);
  // An index entry without its record: the file is damaged.  The entry is
  // told (its id, no record) for the check to name it.
  if (rc == MDB_NOTFOUND) {
    out->id = id;
    out->record = nullptr;
    out->record_length = 0;
    return RM_STATUS_IO_ERROR;
  }
  if (rc != MDB_SUCCESS) return StatusFromLmdb(rc, LmdbDoing::kRead);
  out->id = id;
  out->record = static_cast<const uint8_t*>(v.mv_data);
  out->record_length = v.mv_size;
  return RM_STATUS_SUCCESS;
}

Status LmdbCursor::Seek(Transaction* txn, unsigned index, recmgr::Seek how, const uint8_t* key,
                        RecordId id, Found* out) {
  const FileSpec& spec = file_->spec_;
  if (index >= spec.keys.size()) return RM_STATUS_INVALID_KEY_NUMBER;
  const size_t length = spec.keys[index].length;
  MDB_txn* t;
  Status s = BeginRead(txn, &t);
  if (s != RM_STATUS_SUCCESS) return s;
  // A read cursor already bound to this snapshot stands where the last
  // read left it.  A search by key starts from no position: LMDB compares
  // the key first with the first and last keys of the page a positioned
  // cursor stands on, two cache misses per lookup on a page that a search
  // of another key seldom needs.
  const bool bound = t != write_txn_ && (renewed_ & (1u << index)) != 0;
  MDB_cursor* c;
  s = CursorFor(t, index, how != recmgr::Seek::kAfter, &c);
  if (s != RM_STATUS_SUCCESS) return s;

  const size_t trimmed = TrimmedLength(key, length);
  MDB_val k{trimmed, const_cast<uint8_t*>(key)};
  MDB_val v;
  int rc;
  const bool stepped =
      how == recmgr::Seek::kAfter && bound && StepOn(c, key, trimmed, id, &k, &v, &rc);
  if (!stepped) switch (how) {
    case recmgr::Seek::kEqual:
      rc = mdb_cursor_get(c, &k, &v, MDB_SET_KEY);
      if (rc == MDB_NOTFOUND) return RM_STATUS_KEY_NOT_FOUND;
      break;
    case recmgr::Seek::kGreaterOrEqual:
      rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
      break;
    case recmgr::Seek::kAfter: {
      // One descent to the key; then a step to the next key when no later
      // id has it (the usual case: most keys are unique), else a search
      // among its own ids, which finds one.
      rc = mdb_cursor_get(c, &k, &v, MDB_SET_KEY);
      if (rc == MDB_NOTFOUND) {  // not in this version: the next key is next
        k = MDB_val{trimmed, const_cast<uint8_t*>(key)};
        rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
        break;
      }
      if (rc != MDB_SUCCESS) break;
      rc = mdb_cursor_get(c, &k, &v, MDB_LAST_DUP);
      if (rc != MDB_SUCCESS) break;
      if (v.mv_size != 8) return RM_STATUS_IO_ERROR;
      if (id == UINT64_MAX || GetId(v.mv_data) <= id) {
        rc = mdb_cursor_get(c, &k, &v, MDB_NEXT_NODUP);
      } else {
        uint8_t idb[8];
        PutId(id + 1, idb);
        v = MDB_val{8, idb};
        rc = mdb_cursor_get(c, &k, &v, MDB_GET_BOTH_RANGE);
      }
      break;
    }
    default:
      return RM_STATUS_INVALID_OPERATION;
  }
  if (rc == MDB_NOTFOUND) return RM_STATUS_END_OF_FILE;
  if (rc != MDB_SUCCESS) return StatusFromLmdb(rc, LmdbDoing::kRead);
  if (k.mv_size > length || v.mv_size != 8) return RM_STATUS_IO_ERROR;
  std::memcpy(key_, k.mv_data, k.mv_size);
  std::memset(key_ + k.mv_size, 0, length - k.mv_size);
  out->key = key_;
  s = FillRecord(t, GetId(v.mv_data), out);
  if (s == RM_STATUS_SUCCESS) NoteStep(how == recmgr::Seek::kAfter, *out);
  return s;
}

bool LmdbCursor::StepOn(MDB_cursor* c, const uint8_t* key, size_t trimmed, RecordId id,
                        MDB_val* k, MDB_val* v, int* rc) {
  MDB_val at_key, at_id;
  if (mdb_cursor_get(c, &at_key, &at_id, MDB_GET_CURRENT) != MDB_SUCCESS ||
      at_id.mv_size != 8 || GetId(at_id.mv_data) != id || at_key.mv_size != trimmed ||
      std::memcmp(at_key.mv_data, key, trimmed) != 0)
    return false;
  *rc = mdb_cursor_get(c, k, v, MDB_NEXT);
  return true;
}

Status LmdbCursor::SeekRecord(Transaction* txn, RecordId from, Found* out) {
  MDB_txn* t;
  Status s = BeginRead(txn, &t);
  if (s != RM_STATUS_SUCCESS) return s;
  MDB_cursor* c;
  s = CursorFor(t, kRecordsSlot, false, &c);
  if (s != RM_STATUS_SUCCESS) return s;
  uint8_t idb[8];
  PutId(from, idb);
  MDB_val k{8, idb}, v;
  int rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
  if (rc == MDB_NOTFOUND) return RM_STATUS_END_OF_FILE;
  if (rc != MDB_SUCCESS) return StatusFromLmdb(rc, LmdbDoing::kRead);
  if (k.mv_size != 8) return RM_STATUS_IO_ERROR;
  out->id = GetId(k.mv_data);
  out->key = nullptr;
  out->record = static_cast<const uint8_t*>(v.mv_data);
  out->record_length = v.mv_size;
  NoteStep(true, *out);
  return RM_STATUS_SUCCESS;
}

void LmdbCursor::Release() {
  CloseWriteCursors();
  if (!reading_) return;
  reading_ = false;
  file_->mark_.Leave();
  // Kept before the map lock goes (where this call took it): a remap,
  // which takes it exclusively, then finds every read of the file kept,
  // given back, or in a call it waits for.
  bool kept = false;
  if (keeps_) {
    kept_.txn = read_txn_;
    kept = KeptReads::Get().Keep(&kept_, claimed_);
    if (!kept) kept_.txn = nullptr;
  }
  if (!kept) file_->readers_.Give(read_txn_);
  read_txn_ = nullptr;
  claimed_ = false;
  if (hold_.owns_lock()) hold_.unlock();
}

}  // namespace recmgr
