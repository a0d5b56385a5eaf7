// cursor.h - a position block's reads of one LMDB file.
#ifndef RECMGR_LMDB_CURSOR_H
#define RECMGR_LMDB_CURSOR_H

#include <lmdb.h>

#include <shared_mutex>

#include "lmdb/kept_reads.h"
#include "storage.h"

namespace recmgr {

class LmdbFile;

class LmdbCursor final : public Cursor {
 public:
  explicit LmdbCursor(LmdbFile* file);
  ~LmdbCursor() override;

  Status Seek(Transaction* txn, unsigned index, recmgr::Seek how, const uint8_t* key, RecordId id,
              Found* out) override;
  Status SeekRecord(Transaction* txn, RecordId from, Found* out) override;
  void Release() override;

 private:
  static constexpr unsigned kRecordsSlot = kMaxKeys;

  Status BeginRead(Transaction* txn, MDB_txn** out);
  // The kept transaction for this call, renewed if the file has a newer
  // commit; an LMDB return code (a failed one is no longer kept).
  int ResumeKept();
  // A get next from where read cursor c stands, when it stands
  // at (key, id) in this snapshot: one step.  False when it does not.
  bool StepOn(MDB_cursor* c, const uint8_t* key, size_t trimmed, RecordId id, MDB_val* k,
              MDB_val* v, int* rc);
  // The read or write cursor of slot in txn; unpositioned: a read cursor
  // bound to txn's snapshot is renewed all the same, leaving it nowhere.
  Status CursorFor(MDB_txn* txn, unsigned slot, bool unpositioned, MDB_cursor** out);
  Status FillRecord(MDB_txn* txn, RecordId id, Found* out);
  // Counts a read that found `found`: a step along the file (a get next,
  // a walk of the records) or else a positioning read; see kWalkSteps.
  void NoteStep(bool step, const Found& found);
  void CloseWriteCursors() {
    if (write_txn_ == nullptr) return;  // none open: they are only opened in one
    for (MDB_cursor*& c : write_cursors_)
      if (c) {
        mdb_cursor_close(c);
        c = nullptr;
      }
    write_txn_ = nullptr;
  }

  LmdbFile* file_;
  // Kept between calls where the file is read through its lock table.
  const bool keeps_;
  MDB_txn* read_txn_ = nullptr;  // the current call's: kept, or from the file's pool
  bool reading_ = false;         // read_txn_ is this call's
  bool claimed_ = false;         // ... and came from kept_ (so kept_ is listed)
  KeptRead kept_;
  uint32_t renewed_ = 0;  // read cursors bound to read_txn_'s snapshot
  std::shared_lock<std::shared_mutex> hold_;
  MDB_cursor* read_cursors_[kMaxKeys + 1] = {};
  MDB_txn* write_txn_ = nullptr;  // a client transaction read through
  MDB_cursor* write_cursors_[kMaxKeys + 1] = {};
  uint8_t key_[kMaxKeyLength];
  uint32_t steps_ = 0;       // steps in a row
  bool read_ahead_ = false;  // this cursor gave the map its read-ahead back
};

}  // namespace recmgr

#endif  // RECMGR_LMDB_CURSOR_H
