// lock_file.cc - the lock file beside a data file, on Windows.
//
// Windows keeps the dangers that the POSIX form (../lock_file.cc) guards
// against from arising: LMDB opens its files without FILE_SHARE_DELETE,
// so while any process uses a file neither it nor its lock file can be
// deleted, or another renamed over it.  What is left: a first opener
// makes the lock file when it is missing (or a link stands there), an
// opener who may not write the lock file reads without a table, and the
// presence bytes order first openers, creations and the rest as on POSIX.
// Not defended here: a lock file planted by another user in a directory
// anyone may write (Windows' ACLs decide who may write where).
#include "lmdb/lock_file.h"

#include <cerrno>
#include <cstring>

#include "lmdb/status.h"
#include "recmgr.h"

namespace recmgr {
namespace {

// LMDB's lock table: a header of three cache lines and one line per
// reader slot.
constexpr int64_t kLockFileBytes = ((int64_t(kMaxReaders + 2) * 64 + 4095) / 4096) * 4096;

Status WithoutTable(TableDecision* how, Status writes, std::string why) {
  how->kind = TableDecision::kReadWithoutTable;
  how->writes = writes;
  how->why = std::move(why);
  return RM_STATUS_SUCCESS;
}

Status Use(FileHandle fd, LockFile* out, TableDecision* how) {
  if (!platform::IdentityOf(fd, &out->identity)) {
    const int err = errno;
    platform::CloseFile(fd);
    return StatusFromLmdb(err, LmdbDoing::kOpen);
  }
  out->fd = fd;
  how->kind = TableDecision::kUseTable;
  return RM_STATUS_SUCCESS;
}

// Opens the lock file for this opener; a first opener makes it when it is
// missing, or when a link stands at its name.  0, or an errno value.
int OpenLockFile(const std::string& name, bool first, FileHandle* fd) {
  int err = platform::OpenExisting(name.c_str(), true, fd);
  if (!first || (err != ENOENT && err != ELOOP)) return err;
  if (err == ELOOP && platform::RemoveName(name.c_str()) != 0) return ELOOP;
  *fd = CreateExclusive(name);
  return *fd == platform::kNoFile ? errno : 0;
}

}  // namespace

std::string LockFileName(const std::string& data_name) { return data_name + "-lock"; }

FileHandle CreateExclusive(const std::string& path, mode_t) {
  // A temporary file is renamed into place while this handle is open.
  FileHandle fd = platform::kNoFile;
  const int err = platform::CreateNew(path.c_str(), &fd, true);
  if (err != 0) errno = err;
  return fd;
}

FileHandle CreateLockFileFor(const std::string& data_name) {
  return CreateExclusive(LockFileName(data_name));
}

mode_t LockFileMode(mode_t data_mode) { return data_mode; }

int AllocateBlocks(FileHandle fd, int64_t bytes) {
  // Setting the size allocates the blocks on NTFS: a full disk is an
  // error here, not a fault in a mapped write.
  uint64_t size = 0;
  if (!platform::FileSize(fd, &size)) return EIO;
  if (int64_t(size) >= bytes) return 0;
  static const char zero = 0;
  return platform::WriteAt(fd, &zero, 1, uint64_t(bytes - 1)) == 1 ? 0 : errno;
}

int AllocateLockFile(FileHandle fd) { return AllocateBlocks(fd, kLockFileBytes); }

Status PrepareLockFile(const std::string& data_name, FileHandle data_fd, bool data_writable,
                       bool first, const UsedHere& used_here, Clock::time_point deadline,
                       LockFile* out, TableDecision* how) {
  const std::string name = LockFileName(data_name);
  platform::FileIdentity seen;
  if (platform::IdentityOfName(name.c_str(), &seen) && used_here(seen))
    return WithoutTable(how, RM_STATUS_FILE_IN_USE,
                        "the lock file " + name + " serves another file this process has open");
  FileHandle fd = platform::kNoFile;
  int err = OpenLockFile(name, first, &fd);
  if (err == EEXIST) {  // made by another since it was looked for
    how->kind = TableDecision::kStartAgain;
    return RM_STATUS_SUCCESS;
  }
  if (err == EACCES || err == EPERM || err == EROFS)
    return WithoutTable(how, RM_STATUS_ACCESS_DENIED, "");
  if (err == ENOENT)
    return WithoutTable(how, RM_STATUS_FILE_IN_USE,
                        "the lock file " + name + " is missing while another process has " +
                            data_name + " open; writes wait until all have closed it");
  if (err == ELOOP)
    return WithoutTable(how, RM_STATUS_FILE_IN_USE, "the lock file " + name + " is a link");
  if (err != 0) return StatusFromLmdb(err, LmdbDoing::kOpen);
  if (first) {
    err = TryLockBytes(fd, kLockFilePresenceByte, 1, LockMode::kExclusive);
    if (err == 0) err = AllocateLockFile(fd);
    if (err != 0) {
      platform::CloseFile(fd);
      return err == EWOULDBLOCK ? Status(RM_STATUS_FILE_IN_USE)
                                : StatusFromLmdb(err, LmdbDoing::kOpen);
    }
    return Use(fd, out, how);
  }
  // As on POSIX: the waits end as soon as a first opener or a creation
  // has finished.
  if (!data_writable) err = WaitLockBytes(data_fd, kPresenceByte, 1, LockMode::kShared, deadline);
  if (err == 0) err = WaitLockBytes(fd, kLockFilePresenceByte, 1, LockMode::kShared, deadline);
  if (err != 0) {
    platform::CloseFile(fd);
    return err == EWOULDBLOCK ? Status(RM_STATUS_FILE_IN_USE)
                              : StatusFromLmdb(err, LmdbDoing::kOpen);
  }
  return Use(fd, out, how);
}

bool LockFileStillAt(const std::string& data_name, const LockFile& lock) {
  platform::FileIdentity now;
  return platform::IdentityOfName(LockFileName(data_name).c_str(), &now) && now == lock.identity;
}

}  // namespace recmgr
