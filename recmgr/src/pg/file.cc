// file.cc - an open file: its statements, its transactions and cursors,
// its statistics.
#include "pg/file.h"

#include "pg/cursor.h"
#include "pg/sql.h"
#include "pg/transaction.h"

namespace recmgr::pg {

// Builds an open file's SQL statements once, in the constructor, and later runs them by number
// through Run on a connection the caller lends. Begin moves a borrowed connection into the
// transaction, while Stat and Figures borrow one for their own queries. Transactions and cursors
// receive the file by shared_from_this(), so it must be owned by a shared_ptr before any of them
// is made.
size_t TrimmedKeyLength(const uint8_t* key, size_t length) {
  return rm_trimmed_length(key, length);
}

// copy_sql_ is built from the members file_id_ and spec_, which are declared before it and so are
// already set; the parameter spec has been moved from by then.
PgFile::PgFile(Pool* pool, std::string name, int64_t file_id, FileSpec spec, bool writable)
    : pool_(pool),
      name_(std::move(name)),
      file_id_(file_id),
      spec_(std::move(spec)),
      writable_(writable),
      streamed_(true),
      copy_sql_(CopySql(file_id_, spec_.keys.size())) {
  pool_->FileOpened();
  // One key that refuses duplicates turns streaming off for the whole file.
  for (const KeySpec& k : spec_.keys) streamed_ = streamed_ && k.duplicates;
  std::string prefix = "f" + std::to_string(file_id_) + "_";
  // The pushes from here on must keep the order of enum Statement, whose values index statements_.
  // The insert takes the record and each key: 3 parameters for 2 keys.
  statements_.push_back({prefix + "insert", InsertSql(file_id_, spec_.keys.size()),
                         static_cast<int>(spec_.keys.size() + 1)});
  statements_.push_back({prefix + "record", SeekRecordSql(file_id_), 1});
  statements_.push_back({prefix + "count", CountSql(file_id_), 0});
  statements_.push_back({prefix + "reserve", ReserveIdsSql(file_id_), 1});
  statements_.push_back({prefix + "records", RecordsFromSql(file_id_), 2});
  // Five statements per key, starting at kPerKey (5): key 1 has its seeks at 10 to 12, its steps
  // at 13 and its from at 14.
  for (unsigned k = 0; k < spec_.keys.size(); ++k) {
    bool dup = spec_.keys[k].duplicates;
    for (Seek how : {Seek::kEqual, Seek::kGreaterOrEqual, Seek::kAfter}) {
      // With duplicates a key alone does not mark a position, so kAfter takes the record id too.
      statements_.push_back(
          {prefix + "k" + std::to_string(k) + "_" + std::to_string(static_cast<int>(how)),
           SeekSql(file_id_, k, how, dup), how == Seek::kAfter && dup ? 2 : 1});
    }
    statements_.push_back(
        {prefix + "k" + std::to_string(k) + "_steps", StepsSql(file_id_, k, dup), dup ? 3 : 2});
    statements_.push_back(
        {prefix + "k" + std::to_string(k) + "_from", FromSql(file_id_, k, dup), 2});
  }
}

// Balances the constructor's FileOpened(), so the pool must outlive the file.
PgFile::~PgFile() { pool_->FileClosed(); }

// Prepare comes before each execution because conn may not have met this statement yet.
Status PgFile::Run(Conn* conn, unsigned which, const Params& params, Result* out) {
  const Prepared& p = statements_[which];
  Status st = conn->Prepare(p.name, p.sql, p.params);
  if (st != RM_STATUS_SUCCESS) return st;
  return conn->ExecPrepared(p.name, params, Context::kOther, out);
}

Status PgFile::Begin(std::unique_ptr<Transaction>* out) {
  if (!writable_) return RM_STATUS_ACCESS_DENIED;
  Lease conn;
  Status st = pool_->Borrow(&conn);
  if (st != RM_STATUS_SUCCESS) return st;
  out->reset(new PgTransaction(shared_from_this(), std::move(conn)));
  return RM_STATUS_SUCCESS;
}

Status PgFile::NewCursor(std::unique_ptr<Cursor>* out) {
  out->reset(new PgCursor(shared_from_this()));
  return RM_STATUS_SUCCESS;
}

Status PgFile::NewSnapshotCursor(std::unique_ptr<Cursor>* out) {
  out->reset(new PgCursor(shared_from_this(), PgCursor::kOneSnapshot));
  return RM_STATUS_SUCCESS;
}

Status PgFile::Stat(FileStats* out) {
  Lease conn;
  Status st = pool_->Borrow(&conn);
  if (st != RM_STATUS_SUCCESS) return st;
  Result r;
  st = conn->Retried([&] { return Run(conn.get(), kCount, Params(), &r); });
  if (st != RM_STATUS_SUCCESS) return st;
  if (r.rows() != 1) return RM_STATUS_IO_ERROR;
  out->records = static_cast<uint64_t>(r.int64(0, 0));
  out->free_pages = 0;  // the server reuses free space itself
  return RM_STATUS_SUCCESS;
}

// Stat gives up its connection before this borrows one, so the call does not hold two. The record
// count and the sizes come from separate statements and may differ by a moment.
Status PgFile::Figures(StorageFigures* out) {
  FileStats stats;
  Status st = Stat(&stats);
  if (st != RM_STATUS_SUCCESS) return st;
  Lease conn;
  st = pool_->Borrow(&conn);
  if (st != RM_STATUS_SUCCESS) return st;
  Result r;
  st = conn->Exec(SizeSql(file_id_).c_str(), Params(), Context::kOther, &r);
  if (st != RM_STATUS_SUCCESS) return st;
  if (r.rows() != 1) return RM_STATUS_IO_ERROR;
  *out = StorageFigures{};
  out->stored_bytes = static_cast<uint64_t>(r.int64(0, 0));
  out->unit_bytes = static_cast<uint64_t>(r.int64(0, 2));
  // Column 1 is in bytes: 81920 with a unit of 8192 gives 10 units. A unit of zero skips the
  // division.
  if (out->unit_bytes) {
    out->used_units = static_cast<uint64_t>(r.int64(0, 1)) / out->unit_bytes;
  }
  out->records = stats.records;
  out->readers = static_cast<uint32_t>(r.int64(0, 3));
  out->max_readers = static_cast<uint32_t>(r.int64(0, 4));
  out->full_sync = true;  // the server's synchronous commit
  return RM_STATUS_SUCCESS;
}

}  // namespace recmgr::pg
