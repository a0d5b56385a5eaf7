// replay_log.h - a write transaction's inserts, kept so that they can be
// done again in a larger map.
//
// LMDB grows its map only between write transactions (mdb_env_set_mapsize
// refuses while one is open: its pages and cursors point into the map).
// Where the map sizes the file (Windows), the map is kept near the data,
// so a large transaction can fill it: LMDB then gives MDB_MAP_FULL and the
// transaction is spoilt.  Its inserts are all here, so it is aborted, the
// map grown, and they are done again, in order, in a new transaction under
// the same writer gate: no recmgr writer came in between, so each gets the
// id it got the first time (checked).  The log gives up (frees itself)
// past kMaxBytes or when memory refuses; such a transaction, if it fills
// its map, fails whole instead.
#ifndef RECMGR_LMDB_REPLAY_LOG_H
#define RECMGR_LMDB_REPLAY_LOG_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "file_spec.h"
#include "storage.h"

namespace recmgr {

class ReplayLog {
 public:
  static constexpr size_t kMaxBytes = sizeof(size_t) >= 8 ? size_t(1) << 30 : size_t(256) << 20;
  // For tests: the most a log holds from now on, instead of kMaxBytes.
  static void SetLimitForTest(size_t bytes);

  // One insert done: its id, the record as stored, and its index keys
  // (keys[k] spec.keys[k].length bytes, as Insert has them).
  void Add(RecordId id, const uint8_t* stored, size_t stored_length, const uint8_t* const* keys,
           const FileSpec& spec);
  // False once the log gave up: the transaction cannot be done again.
  bool whole() const { return whole_; }
  size_t entries() const { return entries_; }

  // An entry, as Add was given it; keys[k] points to the full key bytes.
  struct Entry {
    RecordId id;
    const uint8_t* stored;
    size_t stored_length;
    const uint8_t* keys[kMaxKeys];
  };
  // Calls visit(entry) for each entry in order, until one returns
  // non-zero, which it returns (0 when all returned 0).
  template <class Visit>
  int ForEach(const FileSpec& spec, Visit visit) const;

 private:
  void GiveUp();

  std::vector<std::vector<uint8_t>> chunks_;
  size_t bytes_ = 0;
  size_t entries_ = 0;
  bool whole_ = true;
};

// What a chunk holds per entry: the id (8 bytes), the stored length (4),
// the stored bytes, then per key its trimmed length (1) and those bytes.
void DecodeReplayEntry(const uint8_t** p, const FileSpec& spec,
                       uint8_t (*keys)[kMaxKeyLength], ReplayLog::Entry* out);

template <class Visit>
int ReplayLog::ForEach(const FileSpec& spec, Visit visit) const {
  uint8_t keys[kMaxKeys][kMaxKeyLength];
  for (const std::vector<uint8_t>& chunk : chunks_) {
    const uint8_t* p = chunk.data();
    const uint8_t* const end = p + chunk.size();
    while (p < end) {
      Entry e;
      DecodeReplayEntry(&p, spec, keys, &e);
      const int rc = visit(e);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

}  // namespace recmgr

#endif  // RECMGR_LMDB_REPLAY_LOG_H
