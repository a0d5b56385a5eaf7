// cursor.h - a position block's reads of one file kept in PostgreSQL.
//
// A cursor reads a walk along a key ahead: a get equal or greater or equal
// outside a transaction fetches the entries from its key on, enough for
// the usual lookup (kFirstBatch: a prefix lookup on the dictionary returns
// 1 entry at the median, 9 at the 90th percentile, and reads one more to
// see the end), and a get next past them the entries after the current
// one, more as the walk goes on (up to kMaxAhead a round trip); the next
// steps of the same walk are answered from them.  What was read ahead is
// used only by the walk that read it, only for kFresh, and never after an
// insert of this process into the file: a step sees every insert another
// client committed before the step's round trip, and before at most
// kFresh before it.
//
// A snapshot cursor (NewSnapshotCursor, a backup's walk) reads every step
// outside a transaction on one connection, inside one read-only
// REPEATABLE READ transaction begun at its first read and ended at its
// Release: all its steps see one committed state, and what it read ahead
// is of that state, so always fit to use.  Its walk by record id (a copy's)
// reads ahead too, kMaxAhead records a round trip.
#ifndef RECMGR_PG_CURSOR_H
#define RECMGR_PG_CURSOR_H

#include <chrono>
#include <memory>

#include "pg/conn.h"
#include "pg/pool.h"
#include "storage.h"

namespace recmgr::pg {

class PgFile;

class PgCursor : public Cursor {
 public:
  explicit PgCursor(std::shared_ptr<PgFile> file);
  enum OneSnapshot { kOneSnapshot };
  PgCursor(std::shared_ptr<PgFile> file, OneSnapshot);
  ~PgCursor() override;

  Status Seek(Transaction* txn, unsigned index, recmgr::Seek how, const uint8_t* key, RecordId id,
              Found* out) override;
  Status SeekRecord(Transaction* txn, RecordId from, Found* out) override;
  // What was read ahead stays: the next step may use it.  A snapshot
  // cursor's snapshot ends here, and what it read ahead with it.
  void Release() override;

 private:
  static constexpr int kFirstBatch = 16;
  static constexpr int kFirstAhead = 8;
  static constexpr int kMaxAhead = 512;
  static constexpr std::chrono::milliseconds kFresh{100};

  bool Continues(unsigned index, const uint8_t* key, RecordId id) const;
  bool Fresh() const;
  Status First(unsigned index, recmgr::Seek how, const uint8_t* key, Found* out);
  Status Ahead(unsigned index, const uint8_t* key, RecordId id, bool walk_goes_on, Found* out);
  Status Deliver(int row, Found* out) { return Fill(ahead_, row, ahead_index_, out); }
  Status Fill(const Result& r, int row, unsigned index, Found* out);
  Status Query(Transaction* txn, unsigned which, const Params& params, Result* result);
  Status SnapshotConn(Conn** out);
  Status SnapshotRecord(RecordId from, Found* out);
  void EndSnapshot();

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
  bool ahead_whole_ = false;  // the rows reach the end of the index
  uint64_t ahead_commits_ = 0;
  std::chrono::steady_clock::time_point ahead_at_;
  // A snapshot cursor's connection, inside its transaction once begun; a
  // failed read ends the snapshot, and every read after it fails the same
  // way until Release (a walk never goes on in another snapshot).
  const bool one_snapshot_ = false;
  Lease snapshot_;
  Status snapshot_failed_ = RM_STATUS_SUCCESS;
  // Its walk by id read ahead: every record from id records_from_ on, up
  // to the last row (or to the end of the file, records_whole_).
  Result records_;
  bool records_valid_ = false;
  bool records_whole_ = false;
  RecordId records_from_ = 0;
  int records_next_ = 0;
};

}  // namespace recmgr::pg

#endif  // RECMGR_PG_CURSOR_H
