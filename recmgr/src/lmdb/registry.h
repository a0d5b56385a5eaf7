// registry.h - the process's open LMDB files, and what fork does to them.
//
// LMDB forbids opening one file twice in a process, so the registry keeps
// one environment per device and inode, counted by its holders, and never
// two over one lock file.
#ifndef RECMGR_LMDB_REGISTRY_H
#define RECMGR_LMDB_REGISTRY_H

#include <atomic>
#include <map>
#include <memory>
#include <set>

#include "lmdb/file.h"
#include "lmdb/file_identity.h"
#include "lmdb/walk_record.h"
#include "mutex.h"
#include "storage.h"

namespace recmgr {

// The process's open environments.  Its lock guards open and close
// bookkeeping only; reads and writes never take it.
class Registry {
 public:
  Mutex mu;
  std::map<FileIdentity, LmdbFile*> files GUARDED_BY(mu);
  // Files whose pages this process has walked, or found noted, with what
  // its first open found of the note.  The walk costs time in proportion
  // to the file, so a process walks a file once; what LMDB writes into it
  // afterwards it trusts, as it trusts its own writes.
  std::map<FileFacts, WalkNote, BornBefore> walked GUARDED_BY(mu);

  static Registry& Get() {
    static Registry* r = new Registry;  // never destroyed: blocks may
    return *r;                          // outlive static destruction
  }
  std::shared_ptr<StorageFile> Share(LmdbFile* f) REQUIRES(mu);
  void Release(LmdbFile* f) EXCLUDES(mu);
  // Whether an open environment uses the lock file lock.
  bool UsesLockFile(const FileIdentity& lock) const REQUIRES(mu);
};

// Registers the fork handlers once, before the first file is opened.
void GuardAgainstFork();

}  // namespace recmgr

#endif  // RECMGR_LMDB_REGISTRY_H
