// sorted_load.h - a transaction's index entries held back and written in
// key order at its commit, when it began loading an empty file.
//
// Entries put in arrival order land all over an index's B-tree, and each
// page split leaves two half-full pages: a loaded file's indexes take about
// twice the pages they need and the load pays for every split.  An index
// that is empty can instead be built by appending (MDB_APPEND for a new key,
// MDB_APPENDDUP for a key's later ids), which fills every page.  So the
// first insert of a transaction into an empty file starts holding the index
// entries back; records are still stored at once (their ids grow, so they
// are appended anyway).  The entries are written, each index sorted by
// (key, id), when the transaction commits, or earlier when something must
// see them: a read through the transaction, or more held back than
// kMaxHeldBytes (the rest of the transaction then goes the ordinary way).
// The order of (key, id) is the index's own, so the file's contents are the
// same as by the ordinary way; only its pages are fuller.
//
// Only when every key allows duplicates: a key without them is checked
// against its index at each insert, which must therefore be up to date.
// Everything happens inside the one LMDB transaction, so a failure or an
// interruption at any point leaves the file as it was.
#ifndef RECMGR_LMDB_SORTED_LOAD_H
#define RECMGR_LMDB_SORTED_LOAD_H

#include <lmdb.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "file_spec.h"
#include "storage.h"

namespace recmgr {

class SortedLoad {
 public:
  // Beyond this, the held entries are written and holding stops.
  static constexpr size_t kMaxHeldBytes = size_t{256} << 20;

  // Called at a transaction's first insert: starts holding entries back if
  // the file's indexes are empty and every key allows duplicates.  An LMDB
  // return code.
  int Consider(MDB_txn* txn, const FileSpec& spec, const MDB_dbi* index);
  bool holding() const { return holding_; }
  // Holds back the entry (index key, trimmed, and id) of every index;
  // keys[k] as Insert has them.
  void Hold(const uint8_t* const* keys, const FileSpec& spec, RecordId id);
  bool full() const;
  // Writes what is held, each index in key order, and stops holding.  An
  // LMDB return code; on a failure the transaction must be aborted.
  int Write(MDB_txn* txn, const MDB_dbi* index);
  // Forgets what is held (the transaction was aborted).
  void Drop();

  // For tests: called before each entry the write appends (index, entry
  // number); a non-zero return fails the write with that code.
  using StepHook = int (*)(unsigned index, size_t entry);
  static void SetStepHookForTest(StepHook hook);
  // For tests: another bound than kMaxHeldBytes (0: kMaxHeldBytes again).
  static void SetMaxHeldBytesForTest(size_t bytes);

 private:
  struct Index {
    std::string arena;              // per entry: 8-byte id, 1-byte length, key
    std::vector<uint32_t> entries;  // offsets into arena
  };
  bool holding_ = false;
  size_t held_bytes_ = 0;
  std::vector<Index> indexes_;
};

}  // namespace recmgr

#endif  // RECMGR_LMDB_SORTED_LOAD_H
