// file.h - one open LMDB file of this process, shared by every position
// block on it.
#ifndef RECMGR_LMDB_FILE_H
#define RECMGR_LMDB_FILE_H

#include <lmdb.h>

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>

#include "lmdb/file_identity.h"
#include "lmdb/lock_file.h"
#include "lmdb/read_pool.h"
#include "lmdb/readers_mark.h"
#include "lmdb/walk_record.h"
#include "lmdb/writer_gate.h"
#include "platform/byte_range_locks.h"
#include "platform/files.h"
#include "platform/process.h"
#include "mutex.h"
#include "shards.h"
#include "storage.h"

namespace recmgr {

// A reader-writer lock whose readers are spread over cache lines, so that
// threads reading one file do not all write the same lock word: a reader
// takes the shared lock of its thread's shard, a writer every shard.
class ShardedSharedMutex {
 public:
  std::shared_mutex& reader() { return shards_.Mine(); }
  void lock() {
    shards_.ForEach([](std::shared_mutex& mu) { mu.lock(); });
  }
  void unlock() {
    shards_.ForEach([](std::shared_mutex& mu) { mu.unlock(); });
  }

 private:
  Shards<std::shared_mutex> shards_;
};

class LmdbFile final : public StorageFile {
 public:
  // data_fd: the data file, holding this process's presence (open for
  // writing where writable: this user may write it); lock: the lock file
  // LMDB uses, or none for a file read without a table.
  LmdbFile(MDB_env* env, FileIdentity identity, FileSpec spec, bool writable, bool full_sync,
           platform::FileHandle data_fd, LockFile lock)
      : env_(env),
        identity_(identity),
        spec_(std::move(spec)),
        writable_(writable),
        env_full_sync_(full_sync),
        pid_(platform::ProcessId()),
        data_fd_(data_fd),
        lock_(lock),
        readers_(env) {
    if (lock.fd != platform::kNoFile)
      gate_.SetDescriptor(data_fd);
    else
      mark_.SetDescriptor(data_fd);
  }
  // A child of fork leaves its parent's environment alone: closing it
  // would clear the parent's reader slots in the shared lock table.  The
  // lock file's descriptor outlives the environment (closing it would drop
  // LMDB's record locks on the table); the data file's goes last: until
  // then no creation may replace the file.
  ~LmdbFile() override {
    if (platform::ProcessId() != pid_) return;
    readers_.Clear();
    mdb_env_close(env_);
    platform::CloseFile(lock_.fd);
    platform::CloseFile(data_fd_);
  }

  const FileSpec& spec() const override { return spec_; }
  bool writable() const override { return writable_; }
  Status Begin(std::unique_ptr<Transaction>* out) override;
  Status NewCursor(std::unique_ptr<Cursor>* out) override;
  Status Stat(FileStats* out) override;
  Status Figures(StorageFigures* out) override;

  // Takes the map size that another process set, or at_least bytes.
  // Never call while this thread holds map_lock_.
  Status ResizeMap(size_t at_least);
  // Grows the map before a write transaction so that it cannot fill
  // before the disk does: LMDB's MDB_MAP_FULL spoils the transaction it
  // hits.  Called with the writer gate held.
  Status GrowIfNeeded();
  // What every call on the file answers once the map was lost (see
  // ResizeMap), noting why; 0 while the map is whole.
  Status MapLost();
  void NoteMapLost();
  Status CountFreePages(MDB_txn* txn, uint64_t* pages);
  Status StatMarked(FileStats* out);
  // Notes the version just committed as well-formed, at most once a
  // second; the last one is noted at close if nothing changed it since.
  void NoteCommitted();
  bool HasCommitToNote();
  void NoteLastCommit();

  MDB_env* env_;
  FileIdentity identity_;
  FileSpec spec_;
  bool writable_;
  bool env_full_sync_;  // commits already sync the meta page
  uint64_t pid_;
  platform::FileHandle data_fd_;  // holds the presence byte; guarded by Registry::mu
  LockFile lock_;                 // the lock file LMDB uses, holding its presence byte
  // Where the file is writable but read without a lock table: what a
  // write gives, and why.
  Status refused_writes_ = RM_STATUS_ACCESS_DENIED;
  std::string refused_why_;
  std::string name_;  // as its first opener named it: a sorted load's runs go beside it
  MDB_dbi records_ = 0;
  MDB_dbi index_[kMaxKeys] = {};
  int refs_ = 0;  // guarded by Registry::mu

  // Shared within every call that touches the map, exclusive only while
  // the map size changes (LMDB remaps then).
  ShardedSharedMutex map_lock_;
  // Set, under map_lock_ held exclusive, where LMDB was left with no map:
  // nothing may touch the environment but its close.  Read without the
  // lock too, so atomic.
  std::atomic<Status> map_lost_{RM_STATUS_SUCCESS};
  WriterGate gate_;
  ReadersMark mark_;  // used where the file is read without a lock table
  ReadPool readers_;
  Mutex note_mu_;
  FileVersion last_commit_ GUARDED_BY(note_mu_);
  bool last_commit_noted_ GUARDED_BY(note_mu_) = true;
  Clock::time_point last_note_ GUARDED_BY(note_mu_){};
  Clock::time_point last_space_check_{};  // guarded by the writer gate
};

}  // namespace recmgr

#endif  // RECMGR_LMDB_FILE_H
