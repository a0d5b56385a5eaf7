// file.h - one open file of the PostgreSQL backend: its specification, the
// statements prepared for it on each connection, and what makes its
// transactions (transaction.h) and cursors (cursor.h).
#ifndef RECMGR_PG_FILE_H
#define RECMGR_PG_FILE_H

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "pg/pool.h"
#include "storage.h"

namespace recmgr::pg {

class PgFile : public StorageFile, public std::enable_shared_from_this<PgFile> {
 public:
  PgFile(Pool* pool, std::string name, int64_t file_id, FileSpec spec, bool writable);
  ~PgFile() override;

  const FileSpec& spec() const override { return spec_; }
  bool writable() const override { return writable_; }
  Status Begin(std::unique_ptr<Transaction>* out) override;
  Status NewCursor(std::unique_ptr<Cursor>* out) override;
  Status NewSnapshotCursor(std::unique_ptr<Cursor>* out) override;
  Status Stat(FileStats* out) override;
  Status Figures(StorageFigures* out) override;
  // The check by the server (check.cc).
  Status CheckItself(CheckFindings* findings, bool* done) override;

  const std::string& name() const { return name_; }
  int64_t file_id() const { return file_id_; }
  Pool* pool() const { return pool_; }

  // True when every key allows duplicates: an insert then cannot be
  // refused for its keys, so a transaction may stream its inserts without
  // waiting for each one's outcome.
  bool streamed() const { return streamed_; }
  const std::string& copy_sql() const { return copy_sql_; }

  // The file's statements, prepared on each connection at first use.
  enum Statement : unsigned { kInsert, kSeekRecord, kCount, kReserve, kRecordsFrom, kPerKey };
  static unsigned SeekStatement(unsigned key, Seek how) {
    return kPerKey + key * 5 + static_cast<unsigned>(how);
  }
  static unsigned StepsStatement(unsigned key) { return kPerKey + key * 5 + 3; }
  static unsigned FromStatement(unsigned key) { return kPerKey + key * 5 + 4; }

  // Counts the commits of inserts into the file by this process: a read
  // ahead of them is not used after one.
  uint64_t commits() const { return commits_.load(std::memory_order_acquire); }
  void Committed() { commits_.fetch_add(1, std::memory_order_acq_rel); }
  // Runs statement `which` on conn.
  Status Run(Conn* conn, unsigned which, const Params& params, Result* out);

 private:
  struct Prepared {
    std::string name;
    std::string sql;
    int params;
  };

  Pool* pool_;
  std::string name_;
  int64_t file_id_;
  FileSpec spec_;
  bool writable_;
  bool streamed_;
  std::string copy_sql_;
  std::vector<Prepared> statements_;
  std::atomic<uint64_t> commits_{0};
};

// The index key as stored: the key's bytes without trailing NULs.
size_t TrimmedKeyLength(const uint8_t* key, size_t length);

}  // namespace recmgr::pg

#endif  // RECMGR_PG_FILE_H
