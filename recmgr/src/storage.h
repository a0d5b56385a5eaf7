// storage.h - the one seam between recmgr's operations and the place where
// files are kept.  The operations (operations.cc) parse requests, fold
// keys, compress records, keep positions and client transactions; a
// backend only stores records and keeps indexes over them.  The LMDB
// backend (lmdb/) keeps local files; the PostgreSQL backend (pg/) keeps
// files shared by several machines.
//
// Model of a file, for every backend:
//  - a specification (FileSpec), fixed at creation;
//  - records, each keyed by a 64-bit id that grows with every insert (so
//    ids are insertion order), holding the bytes that the operations hand
//    over (a record as stored, possibly compressed);
//  - one index per key of the file, whose entries are pairs
//    (index key, record id) ordered by the index key as unsigned bytes of
//    the key's fixed length, then by record id: duplicates of a key value
//    keep insertion order.  Index keys are built by the operations
//    (BuildIndexKey), so a backend compares plain bytes and never folds.
//
// Every call returns a recmgr status (recmgr.h); a backend maps its own
// errors to statuses in one function of its own.  Nothing throws across
// this seam.
//
// Threads: a Backend and a StorageFile may be used from any thread at once.
// A Cursor or a Transaction is used by one thread at a time (the operations
// hold a lock per position block and per client transaction).
#ifndef RECMGR_STORAGE_H
#define RECMGR_STORAGE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "file_spec.h"
#include "recmgr.h"

namespace recmgr {

using RecordId = uint64_t;

// How long a call waits for a lock held by another process or thread
// before it gives 85: kDefaultLockWait, or the calling thread's own bound
// (recmgr_set_lock_wait, lock_wait.cc).
constexpr std::chrono::seconds kDefaultLockWait{5};
std::chrono::milliseconds LockWait();

// How a Cursor::Seek chooses its entry along an index.
enum class Seek {
  kEqual,           // first entry whose key equals the given key
  kGreaterOrEqual,  // first entry whose key is not below the given key
  kAfter,           // first entry after (key, id) in (key, id) order
};

// What a read reached.  The pointers stay valid until the next call on the
// same Cursor (or on the Transaction it read through), or its Release().
struct Found {
  RecordId id = 0;
  const uint8_t* key = nullptr;     // the index key, the key's full length
  const uint8_t* record = nullptr;  // the record as stored
  size_t record_length = 0;
};

// What a file's storage looks like, in its store's own units, as every
// backend can tell it (recmgr_storage_info shows it).
struct StorageFigures {
  uint64_t stored_bytes = 0;  // what the file takes where it is kept
  uint64_t unit_bytes = 0;    // the store's unit of space (a page)
  uint64_t used_units = 0;    // units the file takes
  uint64_t free_units = 0;    // units it holds but does not use
  uint64_t records = 0;
  uint32_t readers = 0;       // readers of the file now
  uint32_t max_readers = 0;   // at most at once (0: no limit of its own)
  bool full_sync = false;     // every commit is flushed whole
  uint64_t mapped_bytes = 0;  // address space this process maps for it
};

struct FileStats {
  uint64_t records = 0;
  uint64_t free_pages = 0;  // storage the file holds but does not use
};

// A write transaction on one file.  Inserts become visible to others, and
// durable, at Commit.  Destroying an uncommitted one aborts it.
class Transaction {
 public:
  virtual ~Transaction() = default;

  // Stores a record (stored bytes, as the operations prepared them) with
  // one index key per key of the file (index_keys[k] holds keys[k].length
  // bytes).  A duplicate value of a key without duplicates gives 5 and
  // stores nothing.  On 0, *id is the new record's id.
  virtual Status Insert(const uint8_t* stored, size_t stored_length,
                        const uint8_t* const* index_keys, RecordId* id) = 0;

  // Makes the inserts durable.  full_sync also forces the file's metadata
  // to disk before returning (survives a power loss).  The transaction is
  // spent afterwards, whatever the status.
  virtual Status Commit(bool full_sync) = 0;
  virtual void Abort() = 0;
};

// A reader's position-free handle on one file; each position block has one.
// txn may be null (read the latest committed state) or a transaction of the
// same file (read its uncommitted inserts too).
class Cursor {
 public:
  virtual ~Cursor() = default;

  // Finds the entry of index `index` chosen by `how` for the given index
  // key (the key's full length; id is used by kAfter only).  Returns 0 and
  // fills *out, or 4 (kEqual: no such key), 9 (no entry there).  An entry
  // that names a record the file lacks gives 2 with out->key and out->id
  // set and out->record null, so that a check can name it.
  virtual Status Seek(Transaction* txn, unsigned index, Seek how, const uint8_t* key, RecordId id,
                      Found* out) = 0;

  // The record with the first id not below `from` (out->key is null).
  // Returns 0, or 9 past the last record.  For whole-file walks.
  virtual Status SeekRecord(Transaction* txn, RecordId from, Found* out) = 0;

  // Ends the read: Found pointers become invalid; resources for the next
  // read are kept (a reset read transaction, for instance).
  virtual void Release() = 0;
};

// What a consistency check of a file found (recmgr_check_file).  Each
// finding is worded once, in check.cc, so that every backend's check gives
// the same report for the same fault.  A backend that checks a file by its
// own means reports in the order of check.cc's walk: record findings by
// id, then each index's findings by (key, id) followed by its count.
class CheckFindings {
 public:
  virtual ~CheckFindings() = default;
  // A stored record that does not decode, or decodes shorter than the
  // file's fixed part.
  virtual void DamagedRecord(RecordId id) = 0;
  virtual void ShortRecord(RecordId id, size_t length) = 0;
  // An entry of index `index` that is not where the order puts it, that
  // repeats a value of a key without duplicates, that carries a key other
  // than its record's own, or that names no record.
  virtual void OutOfOrder(unsigned index, RecordId id) = 0;
  virtual void DuplicateOfUniqueKey(unsigned index, RecordId id) = 0;
  virtual void OtherKey(unsigned index, RecordId id) = 0;
  virtual void MissingRecord(unsigned index, RecordId id) = 0;
  // An index that does not hold one entry per record.
  virtual void EntryCount(unsigned index, uint64_t entries, uint64_t records) = 0;
};

class StorageFile {
 public:
  virtual ~StorageFile() = default;

  virtual const FileSpec& spec() const = 0;
  // False when the file could only be opened for reading (no permission to
  // write); inserts then give 46.
  virtual bool writable() const = 0;

  // Begins a write transaction; may wait for other writers (not a failure).
  virtual Status Begin(std::unique_ptr<Transaction>* out) = 0;
  virtual Status NewCursor(std::unique_ptr<Cursor>* out) = 0;
  // A cursor whose reads (outside a transaction) all see one snapshot of
  // the file, from its first read until its Release: a backup's walk.  The
  // default suits a store whose cursors hold one snapshot until Release
  // anyway (an LMDB read transaction).
  virtual Status NewSnapshotCursor(std::unique_ptr<Cursor>* out) { return NewCursor(out); }
  virtual Status Stat(FileStats* out) = 0;
  virtual Status Figures(StorageFigures* out) = 0;

  // Checks the whole file by the storage's own means (a server's
  // set-based queries, say) when that is faster than check.cc's walk over
  // cursors, reporting to *findings.  Sets *done when it did; a backend
  // without such a check leaves it false and check.cc walks the file.
  virtual Status CheckItself(CheckFindings* /*findings*/, bool* done) {
    *done = false;
    return RM_STATUS_SUCCESS;
  }
};

struct OpenOptions {
  bool read_only = false;  // the opener will not write through this file
};

// A kind of storage.  Open returns the process's one StorageFile for that
// file (shared by every position block on it); it stays open while any
// holder keeps its shared_ptr.
class Backend {
 public:
  virtual ~Backend() = default;

  // 0; 12 missing file; 30 not one of ours (never turned into one); 46 no
  // permission; 2 other failures.
  virtual Status Open(const char* name, const OpenOptions& options,
                      std::shared_ptr<StorageFile>* out) = 0;

  // Makes a new, empty file with spec.  replace: an existing file is
  // replaced (atomically: a failure leaves the old one as it was); else an
  // existing file gives 59.  A file this process has open gives 85.  A
  // missing directory or no permission gives 25.
  virtual Status Create(const char* name, const FileSpec& spec, bool replace) = 0;

  // Makes the new file name holding the records of source (an open file
  // of any backend) as of one committed state, in the order of their ids,
  // seen under name only when whole: a backup of a file in use.  59 when
  // name is there already; 1 where this backend cannot copy from source's.
  // (Local copies are made by recmgr_copy_file itself, lmdb/copy.cc.)
  virtual Status CreateCopy(const char* /*name*/, StorageFile& /*source*/) {
    return RM_STATUS_INVALID_OPERATION;
  }
};

// The backend that keeps the file called name (the name as the caller
// gave it).  Never null.
Backend& BackendFor(const char* name);

// For tests that link the engine itself: names that begin with prefix go
// to backend (which outlives every call) from then on.  Called once, before
// any other call; the shared library's users cannot reach it.
void UseTestBackend(const char* prefix, Backend* backend);

}  // namespace recmgr

#endif  // RECMGR_STORAGE_H
