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
// A key without duplicates is checked at each insert against the entries
// held for its index (a hash table of them, and for each run a Bloom
// filter and every 32nd key, to read only the stretch of the run that could
// hold it), as the ordinary way checks it against the index: a repeat is
// refused at the same insert, storing nothing.  Everything happens inside the one LMDB transaction, so a
// failure or an interruption at any point leaves the file as it was.
#ifndef RECMGR_LMDB_SORTED_LOAD_H
#define RECMGR_LMDB_SORTED_LOAD_H

#include <lmdb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file_spec.h"
#include "lmdb/sorted_runs.h"
#include "storage.h"

namespace recmgr {

class SortedLoad {
 public:
  // Beyond this the held entries go to sorted runs in a temporary file.
  static constexpr size_t kMaxHeldBytes = size_t{256} << 20;

  SortedLoad();
  ~SortedLoad();

  // Called at a transaction's first insert: starts holding entries back if
  // the file's indexes are empty.  file_name: the entry file, beside which
  // runs go.  An LMDB return code.
  int Consider(MDB_txn* txn, const FileSpec& spec, const MDB_dbi* index,
               const std::string& file_name);
  bool holding() const { return holding_; }
  // Sets *found: whether an entry of index k (a key without duplicates)
  // with this key, trimmed, is held.  0, or an errno value when a run
  // cannot be read.
  int Holds(size_t k, const uint8_t* key, size_t length, bool* found);
  // Holds back the entry (index key, trimmed, and id) of every index;
  // keys[k] as Insert has them.  Ids grow from one call to the next.  Past
  // the bound writes runs (or the indexes).  An LMDB return code or errno
  // value; on a failure the transaction must be aborted.
  int Hold(const uint8_t* const* keys, const FileSpec& spec, RecordId id, MDB_txn* txn,
           const MDB_dbi* index);
  // Writes what is held, each index in key order, and stops holding.  An
  // LMDB return code or errno value; on a failure the transaction must be
  // aborted.
  int Write(MDB_txn* txn, const MDB_dbi* index);
  // Forgets what is held (the transaction was aborted).
  void Drop();

  // For tests: called before each entry written to a run (kRun: index,
  // entry number within the run) and each entry appended to an index
  // (kAppend: index, entry number); a non-zero return fails the write
  // with that code.
  enum class Step { kRun, kAppend };
  using StepHook = int (*)(Step step, unsigned index, size_t entry);
  static void SetStepHookForTest(StepHook hook);
  // For tests: another bound than kMaxHeldBytes (0: the usual again).
  static void SetMaxHeldBytesForTest(size_t bytes);

 private:
  // An entry as the sort sees it: its key's first 8 bytes as a big-endian
  // number (zero-padded), so that most comparisons read no key bytes.
  struct Item {
    uint64_t prefix;
    uint32_t offset;  // into the arena
    uint32_t length;  // of the key
  };
  struct Sample {
    uint64_t offset;  // of the entry in the run file
    uint32_t key;     // into Run::sample_keys: 1-byte length, key
  };
  struct Run {
    uint64_t begin = 0, end = 0;  // bytes of the run file
    // Keys without duplicates only:
    std::vector<uint64_t> bloom;
    std::vector<Sample> samples;  // every kSampleEvery-th entry
    std::string sample_keys;
  };
  struct Index {
    bool unique = false;
    std::string arena;  // per entry: 8-byte id, 1-byte length, key
    std::vector<Item> items;
    // Keys without duplicates: open addressing over the held entries,
    // each slot (32-bit hash << 32) | (arena offset + 1), 0 when free.
    std::vector<uint64_t> slots;
    size_t slots_used = 0;
    std::vector<Run> runs;  // in id order: each run's ids follow the last's
  };
  static bool Before(const Index& ix, const Item& a, const Item& b);
  static bool SameKey(const Index& ix, const Item& a, const Item& b);
  void Remember(Index& ix, uint32_t offset, uint32_t hash);
  bool full() const;
  // Writes every index's held entries as a run; 0 or an errno value, and
  // then nothing changed but the file's unused end.
  int Spill();
  int InRun(const Run& run, const uint8_t* key, size_t length, bool* found) const;
  int WriteIndex(size_t k, MDB_txn* txn, MDB_dbi dbi);
  void ForgetHeld(Index& ix);

  bool holding_ = false;
  size_t held_bytes_ = 0;
  size_t bound_ = kMaxHeldBytes;
  std::string file_name_;
  std::vector<Index> indexes_;
  std::unique_ptr<RunFile> runs_;
};

}  // namespace recmgr

#endif  // RECMGR_LMDB_SORTED_LOAD_H
