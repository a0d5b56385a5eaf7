// transaction.cc - inserts awaited or streamed by COPY, and the commit.
#include "pg/transaction.h"

#include "failure.h"
#include "pg/file.h"
#include "pg/outcome.h"

namespace recmgr::pg {

PgTransaction::PgTransaction(std::shared_ptr<PgFile> file, Lease conn)
    : file_(std::move(file)), conn_(std::move(conn)) {}

PgTransaction::~PgTransaction() { Abort(); }

Status PgTransaction::BeginOnce(const char* begin) {
  if (begun_) return RM_STATUS_SUCCESS;
  Status st = conn_->Retried([&] { return conn_->Command(begin, Context::kOther); });
  if (st == RM_STATUS_INACTIVE) NoteNothingCommitted();
  if (st != RM_STATUS_SUCCESS) return st;
  begun_ = true;
  return RM_STATUS_SUCCESS;
}

Status PgTransaction::Insert(const uint8_t* stored, size_t stored_length,
                             const uint8_t* const* index_keys, RecordId* id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!conn_) return RM_STATUS_NO_TRANSACTION;
  if (failed_ != RM_STATUS_SUCCESS) return failed_;
  // BEGIN waits for the first write, so a transaction that only reads
  // costs the server nothing.
  Status st = BeginOnce("BEGIN");
  if (st != RM_STATUS_SUCCESS) return st;
  if (file_->streamed() && awaited_) {
    return Stream(stored, stored_length, index_keys, id);
  }
  const FileSpec& spec = file_->spec();
  Params params;
  params.AddBytes(stored, stored_length);
  for (size_t k = 0; k < spec.keys.size(); ++k) {
    params.AddBytes(index_keys[k], TrimmedKeyLength(index_keys[k], spec.keys[k].length));
  }
  Result r;
  st = file_->Run(conn_.get(), PgFile::kInsert, params, &r);
  // The server has aborted the transaction; nothing more commits.
  if (st != RM_STATUS_SUCCESS) return Fail(st);
  if (r.rows() != 1) return RM_STATUS_DUPLICATE_KEY;
  *id = static_cast<RecordId>(r.int64(0, 0));
  if (written_.txid == 0) {
    // What the commit's outcome is learnt by, should its answer be lost.
    written_.txid = r.int64(0, 1);
    written_.backend_pid = conn_->backend_pid();
    written_.first_id = *id;
    written_.first_record.assign(reinterpret_cast<const char*>(stored), stored_length);
  }
  // Ids reserved earlier are below this one: insertion order needs new.
  ids_.clear();
  next_id_ = 0;
  awaited_ = true;
  return RM_STATUS_SUCCESS;
}

Status PgTransaction::Commit(bool /*full_sync*/) {
  // The server's synchronous commit flushes its log before answering,
  // which survives a power loss of the server: full sync is the default.
  std::lock_guard<std::mutex> lock(mu_);
  if (!conn_) return RM_STATUS_NO_TRANSACTION;
  Status st = RM_STATUS_SUCCESS;
  if (begun_ && failed_ == RM_STATUS_SUCCESS && copying_) Fail(EndCopy());
  if (begun_ && failed_ != RM_STATUS_SUCCESS) {
    AbandonCopy();
    conn_->Command("ROLLBACK", Context::kOther);
    st = failed_;
    // This call's reason is the failure's, which said what was committed.
    ClearFailure();
    NoteFailure(failed_why_.c_str());
  } else if (begun_) {
    st = conn_->Commit();
    // The answer was lost: the server may have committed.
    if (st == RM_STATUS_INACTIVE && written_.txid != 0) {
      st = LearnOutcome(conn_.get(), file_->file_id(), written_);
    } else if (st == RM_STATUS_INACTIVE) {
      NoteNothingCommitted();  // nothing was written
    }
    if (st == RM_STATUS_SUCCESS) file_->Committed();
  }
  conn_.Return();
  return st;
}

void PgTransaction::Abort() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!conn_) return;
  AbandonCopy();
  // A lost connection has nothing to roll back: the server does it.
  if (begun_ && !conn_->broken()) conn_->Command("ROLLBACK", Context::kOther);
  conn_.Return();
}

Status PgTransaction::ReadConn(Conn** out) {
  std::lock_guard<std::mutex> lock(mu_);
  *out = nullptr;
  if (!conn_) return RM_STATUS_NO_TRANSACTION;
  if (failed_ != RM_STATUS_SUCCESS) return failed_;
  // Streamed inserts are made visible to the read first.
  if (copying_ && Fail(EndCopy()) != RM_STATUS_SUCCESS) return failed_;
  awaited_ = false;
  Status st = BeginOnce("BEGIN ISOLATION LEVEL REPEATABLE READ");
  if (st != RM_STATUS_SUCCESS) return st;
  *out = conn_.get();
  return RM_STATUS_SUCCESS;
}

void PgTransaction::MarkFailed(Status st) {
  std::lock_guard<std::mutex> lock(mu_);
  if (begun_ && failed_ == RM_STATUS_SUCCESS) Fail(st);
}

Status PgTransaction::Fail(Status st) {
  if (st == RM_STATUS_SUCCESS) return st;
  // The connection was lost before COMMIT was sent: the server rolls the
  // transaction back.
  if (st == RM_STATUS_INACTIVE) NoteNothingCommitted();
  failed_ = st;
  failed_why_ = LastFailure();
  return st;
}

// Streams one insert into the open COPY, opening one if needed.
Status PgTransaction::Stream(const uint8_t* stored, size_t stored_length,
                             const uint8_t* const* index_keys, RecordId* id) {
  Status st = RM_STATUS_SUCCESS;
  if (next_id_ == ids_.size()) {
    if (copying_ && (st = EndCopy()) != RM_STATUS_SUCCESS) return Fail(st);
    if ((st = ReserveIds()) != RM_STATUS_SUCCESS) return Fail(st);
  }
  if (!copying_) {
    if ((st = conn_->CopyBegin(file_->copy_sql())) != RM_STATUS_SUCCESS) return Fail(st);
    copying_ = true;
    // The binary COPY's signature, flags and header extension length.
    static const char kHeader[19] = {'P', 'G', 'C', 'O', 'P', 'Y', '\n', '\xff', '\r', '\n', 0};
    copy_.assign(kHeader, sizeof kHeader);
  }
  const FileSpec& spec = file_->spec();
  const RecordId new_id = ids_[next_id_];
  PutU16(static_cast<uint16_t>(2 + spec.keys.size()));
  uint8_t id_bytes[8];
  for (int i = 0; i < 8; ++i) id_bytes[i] = uint8_t(new_id >> (56 - 8 * i));
  PutField(id_bytes, 8);
  PutField(stored, stored_length);
  for (size_t k = 0; k < spec.keys.size(); ++k) {
    PutField(index_keys[k], TrimmedKeyLength(index_keys[k], spec.keys[k].length));
  }
  if (copy_.size() >= kCopyChunk) {
    st = conn_->CopyPut(copy_);
    copy_.clear();
    if (st != RM_STATUS_SUCCESS) return Fail(st);
  }
  ++next_id_;
  *id = new_id;
  return RM_STATUS_SUCCESS;
}

void PgTransaction::PutU16(uint16_t v) {
  copy_.push_back(static_cast<char>(v >> 8));
  copy_.push_back(static_cast<char>(v));
}

void PgTransaction::PutField(const uint8_t* p, size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    copy_.push_back(static_cast<char>(uint32_t(n) >> shift));
  }
  copy_.append(reinterpret_cast<const char*>(p), n);
}

// Ends the open COPY: its rows are then in the transaction, or the status
// says why not.
Status PgTransaction::EndCopy() {
  copying_ = false;
  copy_.append("\xff\xff", 2);  // the trailer: a field count of -1
  Status st = conn_->CopyPut(copy_);
  copy_.clear();
  Status end = conn_->CopyEnd(st != RM_STATUS_SUCCESS ? "recmgr: the client gave up" : nullptr);
  return st != RM_STATUS_SUCCESS ? st : end;
}

// Ends an open COPY without its rows.
void PgTransaction::AbandonCopy() {
  if (!copying_) return;
  copying_ = false;
  copy_.clear();
  conn_->CopyEnd("recmgr: transaction aborted");
}

// Reserves the next batch of ids, each batch twice the last up to a bound:
// a short transaction wastes few, a load asks seldom.
Status PgTransaction::ReserveIds() {
  Params params;
  params.AddInt64(static_cast<int64_t>(batch_));
  Result r;
  Status st = file_->Run(conn_.get(), PgFile::kReserve, params, &r);
  if (st != RM_STATUS_SUCCESS) return st;
  if (r.rows() != static_cast<int>(batch_)) return RM_STATUS_IO_ERROR;
  ids_.resize(batch_);
  for (size_t i = 0; i < batch_; ++i) {
    ids_[i] = static_cast<RecordId>(r.int64(static_cast<int>(i), 0));
  }
  next_id_ = 0;
  if (batch_ < kMaxBatch) batch_ *= 2;
  return RM_STATUS_SUCCESS;
}

}  // namespace recmgr::pg
