#include "pg_file.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "pg_sql.h"

namespace recmgr::pg {

size_t TrimmedKeyLength(const uint8_t* key, size_t length) {
  return rm_trimmed_length(key, length);
}

namespace {

// A transaction on a file whose keys all allow duplicates streams its
// inserts: the first insert after the start or after a read through the
// transaction is sent and its answer awaited (so that a single insert
// costs what it did); those after it go into one COPY, with ids reserved
// from the table's sequence beforehand in growing batches, and their
// outcome is learnt when the COPY ends: when the ids run out, at the next
// read through the transaction, or at commit.  A failure then fails the
// call that learnt it and every later one, and the commit rolls back, so
// the transaction is still all or nothing.
class PgTransaction : public Transaction {
 public:
  PgTransaction(std::shared_ptr<PgFile> file, Lease conn)
      : file_(std::move(file)), conn_(std::move(conn)) {}
  ~PgTransaction() override { Abort(); }

  Status Insert(const uint8_t* stored, size_t stored_length, const uint8_t* const* index_keys,
                RecordId* id) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!conn_) return RM_STATUS_NO_TRANSACTION;
    if (failed_) return failed_;
    // BEGIN waits for the first write, so a transaction that only reads
    // costs the server nothing.
    if (!begun_) {
      Status st = conn_->Command("BEGIN", Context::kOther);
      if (conn_->Revive(st)) st = conn_->Command("BEGIN", Context::kOther);
      if (st) return st;
      begun_ = true;
    }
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
    Status st = file_->Run(conn_.get(), PgFile::kInsert, params, &r);
    if (st) {
      // The server has aborted the transaction; nothing more commits.
      failed_ = st;
      return st;
    }
    if (r.rows() != 1) return RM_STATUS_DUPLICATE_KEY;
    *id = static_cast<RecordId>(r.int64(0, 0));
    // Ids reserved earlier are below this one: insertion order needs new.
    ids_.clear();
    next_id_ = 0;
    awaited_ = true;
    return 0;
  }

  Status Commit(bool /*full_sync*/) override {
    // The server's synchronous commit flushes its log before answering,
    // which survives a power loss of the server: full sync is the default.
    std::lock_guard<std::mutex> lock(mu_);
    if (!conn_) return RM_STATUS_NO_TRANSACTION;
    Status st = 0;
    if (begun_ && !failed_ && copying_) failed_ = EndCopy();
    if (begun_ && failed_) {
      AbandonCopy();
      conn_->Command("ROLLBACK", Context::kOther);
      st = failed_;
    } else if (begun_) {
      st = conn_->Commit();
      if (st == 0) file_->Committed();
    }
    conn_.Return();
    return st;
  }

  void Abort() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!conn_) return;
    AbandonCopy();
    if (begun_) conn_->Command("ROLLBACK", Context::kOther);
    conn_.Return();
  }

  // The connection for a read through this transaction, null once it has
  // ended.  A transaction that reads before it writes (a consistency check)
  // reads one snapshot, as if no other client wrote meanwhile.
  Status ReadConn(Conn** out) {
    std::lock_guard<std::mutex> lock(mu_);
    *out = nullptr;
    if (!conn_) return RM_STATUS_NO_TRANSACTION;
    if (failed_) return failed_;
    // Streamed inserts are made visible to the read first.
    if (copying_ && (failed_ = EndCopy())) return failed_;
    awaited_ = false;
    if (!begun_) {
      const char* begin = "BEGIN ISOLATION LEVEL REPEATABLE READ";
      Status st = conn_->Command(begin, Context::kOther);
      if (conn_->Revive(st)) st = conn_->Command(begin, Context::kOther);
      if (st) return st;
      begun_ = true;
    }
    *out = conn_.get();
    return 0;
  }
  PgFile* file() const { return file_.get(); }
  void MarkFailed(Status st) {
    std::lock_guard<std::mutex> lock(mu_);
    if (begun_ && !failed_) failed_ = st;
  }

 private:
  // Streams one insert into the open COPY, opening one if needed.
  Status Stream(const uint8_t* stored, size_t stored_length, const uint8_t* const* index_keys,
                RecordId* id) {
    Status st = 0;
    if (next_id_ == ids_.size()) {
      if (copying_ && (st = EndCopy())) return failed_ = st;
      if ((st = ReserveIds())) return failed_ = st;
    }
    if (!copying_) {
      if ((st = conn_->CopyBegin(file_->copy_sql()))) return failed_ = st;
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
      if (st) return failed_ = st;
    }
    ++next_id_;
    *id = new_id;
    return 0;
  }

  void PutU16(uint16_t v) {
    copy_.push_back(static_cast<char>(v >> 8));
    copy_.push_back(static_cast<char>(v));
  }
  void PutField(const uint8_t* p, size_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      copy_.push_back(static_cast<char>(uint32_t(n) >> shift));
    }
    copy_.append(reinterpret_cast<const char*>(p), n);
  }

  // Ends the open COPY: its rows are then in the transaction, or the
  // status says why not.
  Status EndCopy() {
    copying_ = false;
    copy_.append("\xff\xff", 2);  // the trailer: a field count of -1
    Status st = conn_->CopyPut(copy_);
    copy_.clear();
    Status end = conn_->CopyEnd(st ? "recmgr: the client gave up" : nullptr);
    return st ? st : end;
  }

  // Ends an open COPY without its rows.
  void AbandonCopy() {
    if (!copying_) return;
    copying_ = false;
    copy_.clear();
    conn_->CopyEnd("recmgr: transaction aborted");
  }

  // Reserves the next batch of ids, each batch twice the last up to a
  // bound: a short transaction wastes few, a load asks seldom.
  Status ReserveIds() {
    Params params;
    params.AddInt64(static_cast<int64_t>(batch_));
    Result r;
    Status st = file_->Run(conn_.get(), PgFile::kReserve, params, &r);
    if (st) return st;
    if (r.rows() != static_cast<int>(batch_)) return RM_STATUS_IO_ERROR;
    ids_.resize(batch_);
    for (size_t i = 0; i < batch_; ++i) {
      ids_[i] = static_cast<RecordId>(r.int64(static_cast<int>(i), 0));
    }
    next_id_ = 0;
    if (batch_ < kMaxBatch) batch_ *= 2;
    return 0;
  }

  static constexpr size_t kCopyChunk = 16 * 1024;
  static constexpr size_t kMaxBatch = 8192;

  std::mutex mu_;
  std::shared_ptr<PgFile> file_;
  Lease conn_;
  bool begun_ = false;
  Status failed_ = 0;
  bool awaited_ = false;  // an insert has waited since the start or a read
  bool copying_ = false;
  std::string copy_;  // COPY data not yet handed to libpq
  std::vector<RecordId> ids_;
  size_t next_id_ = 0;
  size_t batch_ = 64;
};

// A cursor reads a walk along a key ahead: a get next outside a
// transaction fetches the entries after the current one, a few at first
// and more as the walk goes on (up to kMaxAhead a round trip), and the next
// steps of the same walk are answered from them.  What was read ahead is
// used only by the walk that read it, only for kFresh, and never after an
// insert of this process into the file: a step sees every insert another
// client committed before the step's round trip, and before at most
// kFresh before it.
class PgCursor : public Cursor {
 public:
  explicit PgCursor(std::shared_ptr<PgFile> file) : file_(std::move(file)) {}

  Status Seek(Transaction* txn, unsigned index, recmgr::Seek how, const uint8_t* key, RecordId id,
              Found* out) override {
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
      return Ahead(index, key, id, walk_goes_on, out);
    }
    ahead_rows_ = 0;
    next_ = 0;
    run_ = 0;
    Params params;
    params.AddBytes(key, TrimmedKeyLength(key, length));
    if (how == recmgr::Seek::kAfter && spec.keys[index].duplicates) {
      params.AddInt64(static_cast<int64_t>(id));
    }
    Status st = Query(txn, PgFile::SeekStatement(index, how), params, &result_);
    if (st) return st;
    if (result_.rows() == 0) {
      return how == recmgr::Seek::kEqual ? RM_STATUS_KEY_NOT_FOUND : RM_STATUS_END_OF_FILE;
    }
    return Fill(result_, 0, index, out);
  }

  Status SeekRecord(Transaction* txn, RecordId from, Found* out) override {
    Params params;
    // Ids are bigserial: above INT64_MAX there is nothing.
    if (from > static_cast<RecordId>(INT64_MAX)) return RM_STATUS_END_OF_FILE;
    params.AddInt64(static_cast<int64_t>(from));
    Status st = Query(txn, PgFile::kSeekRecord, params, &result_);
    if (st) return st;
    if (result_.rows() == 0) return RM_STATUS_END_OF_FILE;
    out->id = static_cast<RecordId>(result_.int64(0, 0));
    out->key = nullptr;
    out->record = result_.bytes(0, 1);
    out->record_length = static_cast<size_t>(result_.length(0, 1));
    return 0;
  }

  // What was read ahead stays: the next step may use it.
  void Release() override { result_ = Result(); }

 private:
  static constexpr int kFirstAhead = 8;
  static constexpr int kMaxAhead = 512;
  static constexpr std::chrono::milliseconds kFresh{100};

  // True when (index, key, id) is the entry last handed out from what was
  // read ahead.
  bool Continues(unsigned index, const uint8_t* key, RecordId id) const {
    if (next_ == 0 || index != ahead_index_) return false;
    const int last = next_ - 1;
    const size_t length = file_->spec().keys[index].length;
    const size_t got = static_cast<size_t>(ahead_.length(last, 1));
    return static_cast<RecordId>(ahead_.int64(last, 0)) == id &&
           TrimmedKeyLength(key, length) == got &&
           std::memcmp(key, ahead_.bytes(last, 1), got) == 0;
  }

  bool Fresh() const {
    return file_->commits() == ahead_commits_ &&
           std::chrono::steady_clock::now() - ahead_at_ < kFresh;
  }

  // The steps after (key, id), read ahead; the first of them to *out.  A
  // walk that goes on reads further ahead each time.
  Status Ahead(unsigned index, const uint8_t* key, RecordId id, bool walk_goes_on, Found* out) {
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
    if (st) return st;
    if (ahead_.rows() == 0) return RM_STATUS_END_OF_FILE;
    ahead_rows_ = ahead_.rows();
    ahead_index_ = index;
    return Deliver(next_++, out);
  }

  Status Deliver(int row, Found* out) { return Fill(ahead_, row, ahead_index_, out); }

  // Hands out row `row` of r, an answer of (id, k, data).
  Status Fill(const Result& r, int row, unsigned index, Found* out) {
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
    return 0;
  }

  // Runs one read: through txn's connection when there is one (so its own
  // inserts are seen), else on a connection borrowed for this statement.
  Status Query(Transaction* txn, unsigned which, const Params& params, Result* result) {
    *result = Result();
    if (txn != nullptr) {
      auto* t = dynamic_cast<PgTransaction*>(txn);
      if (t == nullptr || t->file() != file_.get()) {
        return RM_STATUS_NO_TRANSACTION;
      }
      Conn* conn;
      Status st = t->ReadConn(&conn);
      if (st == 0) st = file_->Run(conn, which, params, result);
      // A failed statement has aborted the server's transaction.
      if (st) t->MarkFailed(st);
      return st;
    }
    Lease conn;
    Status st = file_->pool()->Borrow(&conn);
    if (st) return st;
    st = file_->Run(conn.get(), which, params, result);
    if (conn->Revive(st)) st = file_->Run(conn.get(), which, params, result);
    return st;
  }

  std::shared_ptr<PgFile> file_;
  Result result_;
  uint8_t key_[kMaxKeyLength] = {};
  // The walk's steps read ahead: rows (id, k, data) of index ahead_index_,
  // the next to hand out, when and after how many commits they were read.
  Result ahead_;
  int ahead_rows_ = 0;
  int next_ = 0;
  unsigned ahead_index_ = 0;
  int run_ = 0;
  uint64_t ahead_commits_ = 0;
  std::chrono::steady_clock::time_point ahead_at_;
};

}  // namespace

PgFile::PgFile(Pool* pool, std::string name, int64_t file_id, FileSpec spec, bool writable)
    : pool_(pool),
      name_(std::move(name)),
      file_id_(file_id),
      spec_(std::move(spec)),
      writable_(writable),
      streamed_(true),
      copy_sql_(CopySql(file_id_, spec_.keys.size())) {
  for (const KeySpec& k : spec_.keys) streamed_ = streamed_ && k.duplicates;
  std::string prefix = "f" + std::to_string(file_id_) + "_";
  statements_.push_back({prefix + "insert", InsertSql(file_id_, spec_.keys.size()),
                         static_cast<int>(spec_.keys.size() + 1)});
  statements_.push_back({prefix + "record", SeekRecordSql(file_id_), 1});
  statements_.push_back({prefix + "count", CountSql(file_id_), 0});
  statements_.push_back({prefix + "reserve", ReserveIdsSql(file_id_), 1});
  for (unsigned k = 0; k < spec_.keys.size(); ++k) {
    bool dup = spec_.keys[k].duplicates;
    for (Seek how : {Seek::kEqual, Seek::kGreaterOrEqual, Seek::kAfter}) {
      statements_.push_back(
          {prefix + "k" + std::to_string(k) + "_" + std::to_string(static_cast<int>(how)),
           SeekSql(file_id_, k, how, dup), how == Seek::kAfter && dup ? 2 : 1});
    }
    statements_.push_back(
        {prefix + "k" + std::to_string(k) + "_steps", StepsSql(file_id_, k, dup), dup ? 3 : 2});
  }
}

Status PgFile::Run(Conn* conn, unsigned which, const Params& params, Result* out) {
  const Prepared& p = statements_[which];
  Status st = conn->Prepare(p.name, p.sql, p.params);
  if (st) return st;
  return conn->ExecPrepared(p.name, params, Context::kOther, out);
}

Status PgFile::Begin(std::unique_ptr<Transaction>* out) {
  if (!writable_) return RM_STATUS_ACCESS_DENIED;
  Lease conn;
  Status st = pool_->Borrow(&conn);
  if (st) return st;
  out->reset(new PgTransaction(shared_from_this(), std::move(conn)));
  return 0;
}

Status PgFile::NewCursor(std::unique_ptr<Cursor>* out) {
  out->reset(new PgCursor(shared_from_this()));
  return 0;
}

Status PgFile::Stat(FileStats* out) {
  Lease conn;
  Status st = pool_->Borrow(&conn);
  if (st) return st;
  Result r;
  st = Run(conn.get(), kCount, Params(), &r);
  if (conn->Revive(st)) st = Run(conn.get(), kCount, Params(), &r);
  if (st) return st;
  if (r.rows() != 1) return RM_STATUS_IO_ERROR;
  out->records = static_cast<uint64_t>(r.int64(0, 0));
  out->free_pages = 0;  // the server reuses free space itself
  return 0;
}

Status PgFile::Figures(StorageFigures* out) {
  FileStats stats;
  Status st = Stat(&stats);
  if (st) return st;
  Lease conn;
  st = pool_->Borrow(&conn);
  if (st) return st;
  Result r;
  st = conn->Exec(SizeSql(file_id_).c_str(), Params(), Context::kOther, &r);
  if (st) return st;
  if (r.rows() != 1) return RM_STATUS_IO_ERROR;
  *out = StorageFigures{};
  out->stored_bytes = static_cast<uint64_t>(r.int64(0, 0));
  out->unit_bytes = static_cast<uint64_t>(r.int64(0, 2));
  if (out->unit_bytes) {
    out->used_units = static_cast<uint64_t>(r.int64(0, 1)) / out->unit_bytes;
  }
  out->records = stats.records;
  out->readers = static_cast<uint32_t>(r.int64(0, 3));
  out->max_readers = static_cast<uint32_t>(r.int64(0, 4));
  out->full_sync = true;  // the server's synchronous commit
  return 0;
}

}  // namespace recmgr::pg
