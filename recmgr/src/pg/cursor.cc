// cursor.cc - seeks, and the walks along a key read ahead.
#include "pg/cursor.h"

#include <algorithm>
#include <cstring>

#include "pg/file.h"
#include "pg/transaction.h"

namespace recmgr::pg {

PgCursor::PgCursor(std::shared_ptr<PgFile> file) : file_(std::move(file)) {}

PgCursor::PgCursor(std::shared_ptr<PgFile> file, OneSnapshot)
    : file_(std::move(file)), one_snapshot_(true) {}

PgCursor::~PgCursor() { EndSnapshot(); }

void PgCursor::Release() {
  result_ = Result();
  if (!one_snapshot_) return;
  EndSnapshot();
  ahead_rows_ = 0;
  next_ = 0;
  records_valid_ = false;
  records_ = Result();
  snapshot_failed_ = RM_STATUS_SUCCESS;
}

// The snapshot's connection, its read-only transaction begun at the first
// read (which may be retried on a new connection: nothing was read yet).
Status PgCursor::SnapshotConn(Conn** out) {
  if (snapshot_failed_ != RM_STATUS_SUCCESS) return snapshot_failed_;
  if (!snapshot_) {
    Lease conn;
    Status st = file_->pool()->Borrow(&conn);
    if (st != RM_STATUS_SUCCESS) return st;
    st = conn->Retried([&] {
      return conn->Command("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", Context::kOther);
    });
    if (st != RM_STATUS_SUCCESS) return st;
    snapshot_ = std::move(conn);
  }
  *out = snapshot_.get();
  return RM_STATUS_SUCCESS;
}

void PgCursor::EndSnapshot() {
  if (!snapshot_) return;
  // Nothing was written: the transaction ends without a commit.
  if (!snapshot_->broken()) snapshot_->Command("ROLLBACK", Context::kOther);
  snapshot_.Return();
}

Status PgCursor::Seek(Transaction* txn, unsigned index, recmgr::Seek how, const uint8_t* key,
                      RecordId id, Found* out) {
  const FileSpec& spec = file_->spec();
  if (index >= spec.keys.size() || key == nullptr) {
    return RM_STATUS_INVALID_KEY_NUMBER;
  }
  size_t length = spec.keys[index].length;
  if (how == recmgr::Seek::kAfter && txn == nullptr) {
    const bool walk_goes_on = Continues(index, key, id);
    if (walk_goes_on && next_ < ahead_rows_ && Fresh()) {
      return Deliver(next_++, out);
    }
    // The last read ahead reached the end of the index.
    if (walk_goes_on && next_ == ahead_rows_ && ahead_whole_ && Fresh()) {
      return RM_STATUS_END_OF_FILE;
    }
    return Ahead(index, key, id, walk_goes_on, out);
  }
  if (txn == nullptr) return First(index, how, key, out);
  ahead_rows_ = 0;
  next_ = 0;
  run_ = 0;
  Params params;
  params.AddBytes(key, TrimmedKeyLength(key, length));
  if (how == recmgr::Seek::kAfter && spec.keys[index].duplicates) {
    params.AddInt64(static_cast<int64_t>(id));
  }
  Status st = Query(txn, PgFile::SeekStatement(index, how), params, &result_);
  if (st != RM_STATUS_SUCCESS) return st;
  if (result_.rows() == 0) {
    return how == recmgr::Seek::kEqual ? RM_STATUS_KEY_NOT_FOUND : RM_STATUS_END_OF_FILE;
  }
  return Fill(result_, 0, index, out);
}

Status PgCursor::SeekRecord(Transaction* txn, RecordId from, Found* out) {
  Params params;
  // Ids are bigserial: above INT64_MAX there is nothing.
  if (from > static_cast<RecordId>(INT64_MAX)) return RM_STATUS_END_OF_FILE;
  if (one_snapshot_ && txn == nullptr) return SnapshotRecord(from, out);
  params.AddInt64(static_cast<int64_t>(from));
  Status st = Query(txn, PgFile::kSeekRecord, params, &result_);
  if (st != RM_STATUS_SUCCESS) return st;
  if (result_.rows() == 0) return RM_STATUS_END_OF_FILE;
  out->id = static_cast<RecordId>(result_.int64(0, 0));
  out->key = nullptr;
  out->record = result_.bytes(0, 1);
  out->record_length = static_cast<size_t>(result_.length(0, 1));
  return RM_STATUS_SUCCESS;
}

// A snapshot cursor's record with the first id not below from, from what
// it read ahead when that covers from (a step forward past the records
// handed out).
Status PgCursor::SnapshotRecord(RecordId from, Found* out) {
  auto id_at = [&](int row) { return static_cast<RecordId>(records_.int64(row, 0)); };
  if (records_valid_ &&
      (records_next_ == 0 ? from >= records_from_ : from > id_at(records_next_ - 1))) {
    while (records_next_ < records_.rows() && id_at(records_next_) < from) ++records_next_;
    if (records_next_ == records_.rows() && !records_whole_) records_valid_ = false;
  } else {
    records_valid_ = false;
  }
  if (!records_valid_) {
    Params params;
    params.AddInt64(static_cast<int64_t>(from));
    params.AddInt64(kMaxAhead);
    Status st = Query(nullptr, PgFile::kRecordsFrom, params, &records_);
    if (st != RM_STATUS_SUCCESS) return st;
    records_valid_ = true;
    records_whole_ = records_.rows() < kMaxAhead;
    records_from_ = from;
    records_next_ = 0;
  }
  if (records_next_ == records_.rows()) return RM_STATUS_END_OF_FILE;
  const int row = records_next_++;
  out->id = id_at(row);
  out->key = nullptr;
  out->record = records_.bytes(row, 1);
  out->record_length = static_cast<size_t>(records_.length(row, 1));
  return RM_STATUS_SUCCESS;
}

// True when (index, key, id) is the entry last handed out from what was
// read ahead.
bool PgCursor::Continues(unsigned index, const uint8_t* key, RecordId id) const {
  if (next_ == 0 || index != ahead_index_) return false;
  const int last = next_ - 1;
  const size_t length = file_->spec().keys[index].length;
  const size_t got = static_cast<size_t>(ahead_.length(last, 1));
  return static_cast<RecordId>(ahead_.int64(last, 0)) == id &&
         TrimmedKeyLength(key, length) == got && std::memcmp(key, ahead_.bytes(last, 1), got) == 0;
}

bool PgCursor::Fresh() const {
  if (one_snapshot_) return true;
  return file_->commits() == ahead_commits_ &&
         std::chrono::steady_clock::now() - ahead_at_ < kFresh;
}

// A get equal or greater or equal outside a transaction: the entries from
// key on, enough for the usual walk after it (kFirstBatch), read at once;
// the first to *out, the others kept as read ahead.
Status PgCursor::First(unsigned index, recmgr::Seek how, const uint8_t* key, Found* out) {
  const KeySpec& ks = file_->spec().keys[index];
  const size_t trimmed = TrimmedKeyLength(key, ks.length);
  run_ = kFirstBatch;
  ahead_rows_ = 0;
  next_ = 0;
  Params params;
  params.AddBytes(key, trimmed);
  params.AddInt64(run_);
  ahead_commits_ = file_->commits();
  ahead_at_ = std::chrono::steady_clock::now();
  Status st = Query(nullptr, PgFile::FromStatement(index), params, &ahead_);
  if (st != RM_STATUS_SUCCESS) return st;
  const bool equal = ahead_.rows() > 0 && static_cast<size_t>(ahead_.length(0, 1)) == trimmed &&
                     std::memcmp(ahead_.bytes(0, 1), key, trimmed) == 0;
  if (how == recmgr::Seek::kEqual && !equal) return RM_STATUS_KEY_NOT_FOUND;
  if (ahead_.rows() == 0) return RM_STATUS_END_OF_FILE;
  ahead_rows_ = ahead_.rows();
  ahead_whole_ = ahead_rows_ < run_;
  ahead_index_ = index;
  return Deliver(next_++, out);
}

// The steps after (key, id), read ahead; the first of them to *out.  A
// walk that goes on reads further ahead each time.
Status PgCursor::Ahead(unsigned index, const uint8_t* key, RecordId id, bool walk_goes_on,
                       Found* out) {
  const KeySpec& ks = file_->spec().keys[index];
  run_ = walk_goes_on ? std::min(run_ * 4, kMaxAhead) : kFirstAhead;
  ahead_rows_ = 0;
  next_ = 0;
  Params params;
  params.AddBytes(key, TrimmedKeyLength(key, ks.length));
  if (ks.duplicates) params.AddInt64(static_cast<int64_t>(id));
  params.AddInt64(run_);
  ahead_commits_ = file_->commits();
  ahead_at_ = std::chrono::steady_clock::now();
  Status st = Query(nullptr, PgFile::StepsStatement(index), params, &ahead_);
  if (st != RM_STATUS_SUCCESS) return st;
  if (ahead_.rows() == 0) return RM_STATUS_END_OF_FILE;
  ahead_rows_ = ahead_.rows();
  ahead_whole_ = ahead_rows_ < run_;
  ahead_index_ = index;
  return Deliver(next_++, out);
}

// Hands out row `row` of r, an answer of (id, k, data).
Status PgCursor::Fill(const Result& r, int row, unsigned index, Found* out) {
  // The stored key lacks its trailing NULs; hand back the full length.
  size_t length = file_->spec().keys[index].length;
  size_t got = static_cast<size_t>(r.length(row, 1));
  if (got > length) return RM_STATUS_IO_ERROR;
  std::memcpy(key_, r.bytes(row, 1), got);
  std::memset(key_ + got, 0, length - got);
  out->id = static_cast<RecordId>(r.int64(row, 0));
  out->key = key_;
  out->record = r.bytes(row, 2);
  out->record_length = static_cast<size_t>(r.length(row, 2));
  return RM_STATUS_SUCCESS;
}

// Runs one read: through txn's connection when there is one (so its own
// inserts are seen), else on a connection borrowed for this statement.
Status PgCursor::Query(Transaction* txn, unsigned which, const Params& params, Result* result) {
  *result = Result();
  if (txn != nullptr) {
    auto* t = dynamic_cast<PgTransaction*>(txn);
    if (t == nullptr || t->file() != file_.get()) {
      return RM_STATUS_NO_TRANSACTION;
    }
    Conn* conn;
    Status st = t->ReadConn(&conn);
    if (st == RM_STATUS_SUCCESS) st = file_->Run(conn, which, params, result);
    // A failed statement has aborted the server's transaction.
    if (st != RM_STATUS_SUCCESS) t->MarkFailed(st);
    return st;
  }
  if (one_snapshot_) {
    Conn* conn;
    Status st = SnapshotConn(&conn);
    if (st == RM_STATUS_SUCCESS) st = file_->Run(conn, which, params, result);
    if (st != RM_STATUS_SUCCESS && snapshot_failed_ == RM_STATUS_SUCCESS) {
      EndSnapshot();
      snapshot_failed_ = st;
    }
    return st;
  }
  Lease conn;
  Status st = file_->pool()->Borrow(&conn);
  if (st != RM_STATUS_SUCCESS) return st;
  return conn->Retried([&] { return file_->Run(conn.get(), which, params, result); });
}

std::shared_ptr<PgFile> file_;
Result result_;

}  // namespace recmgr::pg
