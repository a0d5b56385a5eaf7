// replace.cc - a new file put in the place of one in use, for
// recmgr_replace_file.
//
// A creation with replacement waits until nobody has the old file open;
// a system dictionary may never be free.  Renaming a finished file over it
// needs no wait: holders of the old file go on with it, a name opened
// from then on gives the new one.  What must not happen is an opener
// pairing either data file with the other's lock table, or a writer
// still writing the new file.  So the new file and its lock file are held
// exclusively (their presence bytes, as a creation holds its own) while
// both are renamed, lock file first, as a creation publishes; an opener
// meeting them meanwhile waits, then finds them in place together.
#include <cerrno>
#include <cstring>
#include <string>

#include "failure.h"
#include "lmdb/byte_locks.h"
#include "lmdb/environment.h"
#include "lmdb/lock_file.h"
#include "lmdb/publish.h"
#include "lmdb/registry.h"
#include "lmdb/status.h"
#include "platform/files.h"
#include "recmgr.h"

namespace recmgr {
namespace {

// The new file's data or lock file, held exclusively while it is renamed.
class Held {
 public:
  ~Held() {
    if (fd_ != platform::kNoFile) platform::CloseFile(fd_);
  }
  // 0; an errno value of the open; EWOULDBLOCK when another process has
  // it open.
  int Take(const std::string& name) {
    int err = platform::OpenExisting(name.c_str(), true, &fd_, false, true);
    if (err != 0) return err;
    return TryLockBytes(fd_, kPresenceByte, 1, LockMode::kExclusive);
  }
  platform::FileHandle fd() const { return fd_; }

 private:
  platform::FileHandle fd_ = platform::kNoFile;
};

// Whether a writer is inside a transaction on the file at name: what it
// commits after the rename would go into the old file, which no name
// reaches.  Waits for it at most the lock wait.  Best effort: a writer may
// begin just after.  A writer holds the gate exclusively; a read lock on
// it, which anyone who may read the file can take, is no writer.
bool WriterInside(const char* name) {
  platform::FileHandle fd = platform::kNoFile;
  if (platform::OpenExisting(name, false, &fd) != 0) return false;
  const bool inside = !WaitUntil(
      [&] { return !LockedByOther(fd, kGateByte, 1, LockMode::kShared); },
      Clock::now() + LockWait());
  platform::CloseFile(fd);
  return inside;
}

Status Replace(const char* fresh, const char* name) {
  const std::string fresh_lock = LockFileName(fresh), lock = LockFileName(name);
  if (WriterInside(name)) {
    NoteFailure((std::string("a writer is inside a transaction on ") + name +
                 ", and what it commits would be lost")
                    .c_str());
    return RM_STATUS_FILE_IN_USE;
  }
  Held data, table;
  int err = data.Take(fresh);
  if (err == EWOULDBLOCK) {
    NoteFailure((std::string(fresh) + " is open in another process").c_str());
    return RM_STATUS_FILE_IN_USE;
  }
  if (err != 0) return StatusFromLmdb(err, LmdbDoing::kOpen);
  Status s = CheckLooksLikeLmdb(data.fd());
  if (s != RM_STATUS_SUCCESS) return s;
  FileIdentity identity;
  if (!platform::IdentityOf(data.fd(), &identity)) return RM_STATUS_IO_ERROR;
  Registry& r = Registry::Get();
  MutexLock g(r.mu);
  if (r.files.count(identity)) {
    NoteFailure((std::string(fresh) + " is open in this process").c_str());
    return RM_STATUS_FILE_IN_USE;
  }
  platform::NameKind kind;
  FileIdentity lock_identity;
  const bool has_lock = platform::LookUpName(fresh_lock.c_str(), false, &kind, &lock_identity) == 0;
  if (has_lock) {
    err = kind == platform::NameKind::kFile ? table.Take(fresh_lock) : EINVAL;
    if (err == EWOULDBLOCK) {
      NoteFailure((fresh_lock + " is in use by another process").c_str());
      return RM_STATUS_FILE_IN_USE;
    }
    if (err != 0) return StatusFromLmdb(err, LmdbDoing::kOpen);
  }
  // The lock file first: an opener of name that meets the new lock file
  // beside the old data file waits for its presence byte, then looks again.
  if (has_lock && (err = platform::RenameOver(fresh_lock.c_str(), lock.c_str())) != 0) {
    NoteFailure(std::strerror(err));
    return RM_STATUS_CREATE_IO_ERROR;
  }
  if ((err = platform::RenameOver(fresh, name)) != 0) {
    NoteFailure(std::strerror(err));
    // The old data file keeps its name: its lock file goes too, and its
    // first opener makes one anew.
    if (has_lock) platform::RemoveName(lock.c_str());
    return RM_STATUS_CREATE_IO_ERROR;
  }
  SyncDirectory(DirectoryOf(name));
  return RM_STATUS_SUCCESS;
}

}  // namespace
}  // namespace recmgr

extern "C" RECMGR_API int16_t recmgr_replace_file(const char* fresh, const char* name) {
  recmgr::ClearFailure();
  if (fresh == nullptr || *fresh == '\0' || name == nullptr || *name == '\0')
    return RM_STATUS_INVALID_FILE_NAME;
  if (std::strncmp(fresh, "postgresql:", 11) == 0 || std::strncmp(name, "postgresql:", 11) == 0)
    return RM_STATUS_INVALID_OPERATION;
  try {
    return recmgr::Replace(fresh, name);
  } catch (...) {
    return RM_STATUS_IO_ERROR;
  }
}
