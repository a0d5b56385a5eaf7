// registry.cc - sharing open files within the process; fork.
#include "lmdb/registry.h"

#include "platform/process.h"

namespace recmgr {
namespace {

// After fork the child must not use its parent's environments: it forgets
// them (without closing: that would drop the parent's file locks) and
// opens its own.  It does close its copies of the descriptors that hold
// the parent's presence: they share the parent's locks, which would
// otherwise outlive the parent's close for as long as the child lives.
// Never unlock them: that would release the parent's lock.
void ForgetParentFiles() NO_THREAD_SAFETY_ANALYSIS {
  Registry& r = Registry::Get();
  r.mu.Unlock();  // taken by this thread before the fork
  for (auto& entry : r.files) {
    LmdbFile* f = entry.second;
    platform::CloseFile(f->data_fd_);
    platform::CloseFile(f->lock_.fd);
    f->data_fd_ = platform::kNoFile;
    f->lock_.fd = platform::kNoFile;
  }
  r.files.clear();
}

void LockRegistryForFork() NO_THREAD_SAFETY_ANALYSIS { Registry::Get().mu.Lock(); }
void UnlockRegistryAfterFork() NO_THREAD_SAFETY_ANALYSIS { Registry::Get().mu.Unlock(); }

}  // namespace

std::shared_ptr<StorageFile> Registry::Share(LmdbFile* f) {
  ++f->refs_;
  return std::shared_ptr<StorageFile>(
      f, [](StorageFile* p) { Get().Release(static_cast<LmdbFile*>(p)); });
}

void Registry::Release(LmdbFile* f) {
  MutexLock g(mu);
  if (--f->refs_ > 0) return;
  if (f->HasCommitToNote()) {
    // The last note may wait a moment for the clock: not with the lock
    // held.  The file stays registered (and held) meanwhile, so that an
    // open of it shares this environment rather than making a second.
    ++f->refs_;
    g.Unlock();
    f->NoteLastCommit();
    g.Lock();
    if (--f->refs_ > 0) return;
  }
  auto it = files.find(f->identity_);
  if (it != files.end() && it->second == f) files.erase(it);
  delete f;
}

bool Registry::UsesLockFile(const FileIdentity& lock) const {
  for (const auto& entry : files)
    if (entry.second->lock_.identity == lock) return true;
  return false;
}

void GuardAgainstFork() {
  static const int registered =
      (platform::AtFork(LockRegistryForFork, UnlockRegistryAfterFork, ForgetParentFiles), 0);
  (void)registered;
}

}  // namespace recmgr
