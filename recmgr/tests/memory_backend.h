// memory_backend.h - a storage backend kept in memory, for tests only.
//
// It sits behind the same seam as the LMDB and PostgreSQL backends
// (storage.h) and keeps the seam's promises (statuses, key order,
// insertion order of duplicates, one writer per file, a reader's own
// uncommitted inserts), so the operations above it can be tested without
// a disk, fast, and the conformance suites run on it too.  It counts the
// calls it is given, so a test can tell that an insert committed once, or
// with the full sync its block asked for, and it can fail a chosen call.
//
// Files are named "memory:NAME" and live until the process ends.
#ifndef RECMGR_TEST_MEMORY_BACKEND_H
#define RECMGR_TEST_MEMORY_BACKEND_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "storage.h"

namespace recmgr_test {

// What the operations asked of the backend since the last Reset.
struct MemoryCalls {
  std::atomic<int> open{0};
  std::atomic<int> create{0};
  std::atomic<int> begin{0};
  std::atomic<int> insert{0};
  std::atomic<int> commit{0};
  std::atomic<int> full_sync_commit{0};  // of commit, those with full_sync
  std::atomic<int> abort{0};
  std::atomic<int> seek{0};
  std::atomic<int> release{0};
};

class MemoryBackend : public recmgr::Backend {
 public:
  static constexpr const char* kPrefix = "memory:";

  recmgr::Status Open(const char* name, const recmgr::OpenOptions& options,
                      std::shared_ptr<recmgr::StorageFile>* out) override;
  recmgr::Status Create(const char* name, const recmgr::FileSpec& spec, bool replace) override;

  MemoryCalls& calls() { return calls_; }
  void ResetCalls();
  // The next Commit of any file fails with status (and stores nothing).
  void FailNextCommit(recmgr::Status status) { fail_commit_.store(status); }
  // Taken by a Commit: the status it must fail with, or 0.
  recmgr::Status TakeCommitFailure() { return fail_commit_.exchange(0); }

  struct Contents;  // one file's records and indexes at one moment
  struct Kept;      // one file: its latest contents and its writer

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Kept>> files_;                  // guarded by mu_
  std::map<std::string, std::weak_ptr<recmgr::StorageFile>> opened_;  // guarded by mu_
  MemoryCalls calls_;
  std::atomic<recmgr::Status> fail_commit_{0};
};

// The process's one memory backend, behind the seam from the start.
MemoryBackend& Memory();

}  // namespace recmgr_test

#endif  // RECMGR_TEST_MEMORY_BACKEND_H
