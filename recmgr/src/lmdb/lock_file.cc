// lock_file.cc - choosing, making and checking the lock file beside a
// data file.
#include "lmdb/lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lmdb/publish.h"
#include "lmdb/status.h"
#include "recmgr.h"

namespace recmgr {
namespace {

// LMDB's lock table: two cache lines of header and one line per reader
// slot, exactly: LMDB counts the slots from the size it finds.  A file at
// least this large is used as it is.
constexpr off_t kLockFileBytes = off_t(kMaxReaders + 2) * 64;

// Whether a process has LMDB's mark of a user on the lock file (a record
// lock on its first byte) without recmgr's presence: a program other than
// recmgr, which may serve another data file.
bool InUseByAnotherProgram(int fd) {
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 1;
  return ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// In a directory that anyone may write (/tmp and the like), a lock file
// that belongs neither to this user, nor to the data file's owner, nor to
// root may have been planted there to tamper with the lock table.
bool Planted(const struct stat& lock, const std::string& data_name) {
  struct stat dir, data;
  if (lock.st_uid == ::geteuid() || lock.st_uid == 0) return false;
  if (::stat(DirectoryOf(data_name).c_str(), &dir) != 0 || !(dir.st_mode & S_IWOTH)) return false;
  return ::stat(data_name.c_str(), &data) != 0 || data.st_uid != lock.st_uid;
}

// Opens the lock file at name for reading and writing, never through a
// link, with what fstat says of it.  -1 with *err on a failure.
int OpenExisting(const std::string& name, struct stat* st, int* err) {
  const int fd = ::open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0 && ::fstat(fd, st) == 0) return fd;
  *err = errno;
  if (fd >= 0) ::close(fd);
  return -1;
}

Status WithoutTable(TableDecision* how, Status writes, std::string why) {
  how->kind = TableDecision::kReadWithoutTable;
  how->writes = writes;
  how->why = std::move(why);
  return RM_STATUS_SUCCESS;
}

Status Use(int fd, const struct stat& st, LockFile* out, TableDecision* how) {
  out->fd = fd;
  out->identity = IdentityOf(st);
  how->kind = TableDecision::kUseTable;
  return RM_STATUS_SUCCESS;
}

// A new lock file in place of whatever is at name, for a first opener:
// nobody uses a table with this data file, and whoever still has the old
// lock file open keeps it.
Status MakeNew(const std::string& name, int data_fd, LockFile* out, TableDecision* how) {
  struct stat data;
  if (::fstat(data_fd, &data) != 0) return StatusFromLmdb(errno, LmdbDoing::kOpen);
  if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
    if (errno == EPERM || errno == EACCES)
      return WithoutTable(how, RM_STATUS_ACCESS_DENIED,
                          "another user's file " + name + " is in the way of the lock file");
    return StatusFromLmdb(errno, LmdbDoing::kOpen);
  }
  const int fd = CreateExclusive(name, LockFileMode(data.st_mode));
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) {  // planted since the unlink
      how->kind = TableDecision::kStartAgain;
      return RM_STATUS_SUCCESS;
    }
    if (err == EACCES || err == EPERM || err == EROFS)
      return WithoutTable(how, RM_STATUS_ACCESS_DENIED,
                          "cannot make the lock file " + name + ": " + std::strerror(err));
    return StatusFromLmdb(err, LmdbDoing::kOpen);
  }
  struct stat st;
  int err = AllocateLockFile(fd);
  if (err == 0 && ::fstat(fd, &st) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    ::unlink(name.c_str());
    return StatusFromLmdb(err, LmdbDoing::kWrite);
  }
  TryLockBytes(fd, kLockFilePresenceByte, 1, LockMode::kExclusive);  // nobody else has it
  return Use(fd, st, out, how);
}

Status PrepareAsFirst(const std::string& name, int data_fd, const std::string& data_name,
                      const UsedHere& used_here, Clock::time_point deadline, LockFile* out,
                      TableDecision* how) {
  struct stat seen;
  // One this process uses serves another data file (renamed over by this
  // one): never opened again here.
  if (::lstat(name.c_str(), &seen) == 0 && used_here(IdentityOf(seen)))
    return MakeNew(name, data_fd, out, how);
  struct stat st;
  int err = 0;
  const int fd = OpenExisting(name, &st, &err);
  if (fd < 0) {
    // Missing, a symlink (LMDB would write through it), another user's
    // that nobody uses with this file: a new one.
    if (err == ENOENT || err == ELOOP || err == EACCES || err == EPERM)
      return MakeNew(name, data_fd, out, how);
    if (err == EROFS) return WithoutTable(how, RM_STATUS_ACCESS_DENIED, name + ": read-only");
    return StatusFromLmdb(err, LmdbDoing::kOpen);
  }
  if (used_here(IdentityOf(st))) {
    // Swapped in since the look above: the descriptor stays open, as
    // closing it would cost this process its marks on that table.
    how->kind = TableDecision::kStartAgain;
    return RM_STATUS_SUCCESS;
  }
  const bool mine = st.st_uid == ::geteuid();
  const bool readable_by_readers = mine && LockFileMode(st.st_mode) != (st.st_mode & 07777);
  // A second link is someone else's file under this name: LMDB would
  // write its table into it.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || Planted(st, data_name) || readable_by_readers) {
    ::close(fd);
    return MakeNew(name, data_fd, out, how);
  }
  const int held = TryLockBytes(fd, kLockFilePresenceByte, 1, LockMode::kExclusive);
  if (held == EWOULDBLOCK) {
    // Held exclusively: a creation is replacing the file, or the first
    // opener of another file at this name is choosing.  Let it finish,
    // then look again at what the names hold.
    const auto exclusive_holder = [fd] {
      return LockedByOther(fd, kLockFilePresenceByte, 1, LockMode::kShared);
    };
    if (exclusive_holder()) {
      WaitUntil([&] { return !exclusive_holder(); }, deadline);
      ::close(fd);
      how->kind = TableDecision::kStartAgain;
      return RM_STATUS_SUCCESS;
    }
    // Only shared holders: they use it with another data file.
    ::close(fd);
    return MakeNew(name, data_fd, out, how);
  }
  if (held != 0 || InUseByAnotherProgram(fd)) {
    ::close(fd);
    return held != 0 ? StatusFromLmdb(held, LmdbDoing::kOpen) : Status(RM_STATUS_FILE_IN_USE);
  }
  // Only the one user of a lock file may change its size: the others
  // count their reader slots from the size they met.  Filling the holes
  // of a sparse one changes no byte.
  err = 0;
  if (st.st_size < kLockFileBytes)
    err = AllocateLockFile(fd);
  else if (off_t(st.st_blocks) * 512 < st.st_size)
    err = ::fallocate(fd, 0, 0, st.st_size) == 0 ? 0 : errno;
  if (err != 0 && err != EOPNOTSUPP && err != ENOSYS) {
    ::close(fd);
    return StatusFromLmdb(err, LmdbDoing::kWrite);
  }
  return Use(fd, st, out, how);
}

// Another process uses a table with this file: the lock file there is the
// one it uses, unless it cannot be (then the file is read without one).
Status PrepareAsOther(const std::string& name, int data_fd, bool data_writable,
                      const std::string& data_name, const UsedHere& used_here,
                      Clock::time_point deadline, LockFile* out, TableDecision* how) {
  struct stat seen;
  if (::lstat(name.c_str(), &seen) == 0 && used_here(IdentityOf(seen)))
    return WithoutTable(how, RM_STATUS_FILE_IN_USE,
                        "the lock file " + name + " serves another file this process has open");
  struct stat st;
  int err = 0;
  const int fd = OpenExisting(name, &st, &err);
  if (fd < 0) {
    if (err == ENOENT)
      return WithoutTable(how, RM_STATUS_FILE_IN_USE,
                          "the lock file " + name + " is missing while another process has " +
                              data_name + " open; writes wait until all have closed it");
    if (err == ELOOP)
      return WithoutTable(how, RM_STATUS_FILE_IN_USE, "the lock file " + name + " is a symlink");
    if (err == EACCES || err == EPERM || err == EROFS)
      return WithoutTable(how, RM_STATUS_ACCESS_DENIED, "");
    return StatusFromLmdb(err, LmdbDoing::kOpen);
  }
  if (used_here(IdentityOf(st))) {  // kept open: see PrepareAsFirst
    how->kind = TableDecision::kStartAgain;
    return RM_STATUS_SUCCESS;
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || Planted(st, data_name)) {
    ::close(fd);
    return WithoutTable(how, RM_STATUS_FILE_IN_USE,
                        "the lock file " + name + " is not one recmgr may use");
  }
  // One an earlier version made readable by all: nobody new may open it
  // to lock it; it is made anew at the next first open.
  if (st.st_uid == ::geteuid() && LockFileMode(st.st_mode) != (st.st_mode & 07777))
    ::fchmod(fd, LockFileMode(st.st_mode));
  // A reader that may not write the data file took no presence yet.  Both
  // waits end as soon as a first opener or a creation has finished: only
  // they hold these bytes exclusively, and only writers can.
  err = 0;
  if (!data_writable) err = WaitLockBytes(data_fd, kPresenceByte, 1, LockMode::kShared, deadline);
  if (err == 0) err = WaitLockBytes(fd, kLockFilePresenceByte, 1, LockMode::kShared, deadline);
  if (err != 0) {
    ::close(fd);
    return err == EWOULDBLOCK ? Status(RM_STATUS_FILE_IN_USE)
                              : StatusFromLmdb(err, LmdbDoing::kOpen);
  }
  if (!LockFileStillAt(data_name, LockFile{fd, IdentityOf(st)})) {
    ::close(fd);
    how->kind = TableDecision::kStartAgain;
    return RM_STATUS_SUCCESS;
  }
  if (st.st_size >= kLockFileBytes && off_t(st.st_blocks) * 512 < st.st_size &&
      ::fallocate(fd, 0, 0, st.st_size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
    err = errno;
    ::close(fd);
    return StatusFromLmdb(err, LmdbDoing::kWrite);
  }
  return Use(fd, st, out, how);
}

}  // namespace

std::string LockFileName(const std::string& data_name) { return data_name + "-lock"; }

FileHandle CreateExclusive(const std::string& path, mode_t mode) {
  int fd;
  do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

mode_t LockFileMode(mode_t data_mode) {
  mode_t m = data_mode & 0666;
  if (!(m & S_IWUSR)) m &= ~S_IRUSR;
  if (!(m & S_IWGRP)) m &= ~S_IRGRP;
  if (!(m & S_IWOTH)) m &= ~S_IROTH;
  return m;
}

FileHandle CreateLockFileFor(const std::string& data_name) {
  struct stat st;
  if (::stat(data_name.c_str(), &st) != 0) return platform::kNoFile;
  return CreateExclusive(LockFileName(data_name), LockFileMode(st.st_mode));
}

int AllocateBlocks(FileHandle fd, int64_t bytes) {
  int err;
  do err = ::fallocate(fd, 0, 0, bytes) == 0 ? 0 : errno;
  while (err == EINTR);
  if (err != EOPNOTSUPP && err != ENOSYS) return err;
  // No fallocate here: write the zeros, so that the blocks exist all the
  // same.  Only for files nobody else uses.
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  std::vector<char> zeros(4096, 0);
  for (off_t at = st.st_size; at < bytes;) {
    size_t n = size_t(bytes - at) < zeros.size() ? size_t(bytes - at) : zeros.size();
    ssize_t w = ::pwrite(fd, zeros.data(), n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return w < 0 ? errno : EIO;
    at += w;
  }
  return 0;
}

int AllocateLockFile(FileHandle fd) { return AllocateBlocks(fd, kLockFileBytes); }

Status PrepareLockFile(const std::string& data_name, FileHandle data_fd, bool data_writable,
                       bool first, const UsedHere& used_here, Clock::time_point deadline,
                       LockFile* out, TableDecision* how) {
  const std::string name = LockFileName(data_name);
  if (first) return PrepareAsFirst(name, data_fd, data_name, used_here, deadline, out, how);
  return PrepareAsOther(name, data_fd, data_writable, data_name, used_here, deadline, out, how);
}

bool LockFileStillAt(const std::string& data_name, const LockFile& lock) {
  platform::FileIdentity now;
  return platform::IdentityOfName(LockFileName(data_name).c_str(), &now) && now == lock.identity;
}

}  // namespace recmgr
