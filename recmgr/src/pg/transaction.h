// transaction.h - a write transaction on one file kept in PostgreSQL.
//
// A transaction holds one borrowed connection from its first call to its
// end.  On a file whose keys all allow duplicates it streams its inserts:
// the first insert after the start or after a read through the
// transaction is sent and its answer awaited (so that a single insert
// costs what it did); those after it go into one COPY, with ids reserved
// from the table's sequence beforehand in growing batches, and their
// outcome is learnt when the COPY ends: when the ids run out, at the next
// read through the transaction, or at commit.  A failure then fails the
// call that learnt it and every later one, and the commit rolls back, so
// the transaction is still all or nothing.
#ifndef RECMGR_PG_TRANSACTION_H
#define RECMGR_PG_TRANSACTION_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pg/outcome.h"
#include "pg/pool.h"
#include "storage.h"

namespace recmgr::pg {

class PgFile;

class PgTransaction : public Transaction {
 public:
  PgTransaction(std::shared_ptr<PgFile> file, Lease conn);
  ~PgTransaction() override;

  Status Insert(const uint8_t* stored, size_t stored_length, const uint8_t* const* index_keys,
                RecordId* id) override;
  Status Commit(bool full_sync) override;
  void Abort() override;

  // The connection for a read through this transaction, null once it has
  // ended.  A transaction that reads before it writes (a consistency check)
  // reads one snapshot, as if no other client wrote meanwhile.
  Status ReadConn(Conn** out);
  // A read through the transaction failed: the server has aborted it.
  void MarkFailed(Status st);
  PgFile* file() const { return file_.get(); }

 private:
  Status BeginOnce(const char* begin);
  // Marks the transaction failed with st (when not 0), keeping the reason;
  // returns st.
  Status Fail(Status st);
  Status Stream(const uint8_t* stored, size_t stored_length, const uint8_t* const* index_keys,
                RecordId* id);
  void PutU16(uint16_t v);
  void PutField(const uint8_t* p, size_t n);
  Status EndCopy();
  void AbandonCopy();
  Status ReserveIds();

  static constexpr size_t kCopyChunk = 16 * 1024;
  static constexpr size_t kMaxBatch = 8192;

  std::mutex mu_;
  std::shared_ptr<PgFile> file_;
  Lease conn_;
  bool begun_ = false;
  Status failed_ = RM_STATUS_SUCCESS;
  std::string failed_why_;
  Written written_;
  bool awaited_ = false;  // an insert has waited since the start or a read
  bool copying_ = false;
  std::string copy_;  // COPY data not yet handed to libpq
  std::vector<RecordId> ids_;
  size_t next_id_ = 0;
  size_t batch_ = 64;
};

}  // namespace recmgr::pg

#endif  // RECMGR_PG_TRANSACTION_H
