// lock_file.cc - making and checking the lock file beside a data file.
#include "lmdb/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "lmdb/file_lock.h"
#include "lmdb/status.h"
#include "recmgr.h"

namespace recmgr {
namespace {

// LMDB's lock table: a header of three cache lines and one line per
// reader slot.  A file at least this large is used as it is.
constexpr off_t kLockFileBytes = ((off_t(kMaxReaders + 2) * 64 + 4095) / 4096) * 4096;

// Whether another process has LMDB's mark of a user on the lock file: a
// record lock on its first byte.
bool InUseByAnotherProcess(int fd) {
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 1;
  return ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// The byte that readers without the lock table lock: far past any data.
constexpr off_t kLocklessReaderMark = std::numeric_limits<off_t>::max() - 1;

struct flock MarkLock(short type) {
  struct flock mark = {};
  mark.l_type = type;
  mark.l_whence = SEEK_SET;
  mark.l_start = kLocklessReaderMark;
  mark.l_len = 1;
  return mark;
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

}  // namespace

std::string LockFileName(const std::string& data_name) { return data_name + "-lock"; }

int CreateExclusive(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int AllocateBlocks(int fd, off_t bytes) {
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

int AllocateLockFile(int fd) { return AllocateBlocks(fd, kLockFileBytes); }

Status PrepareLockFile(const std::string& data_name, bool exclusive, const UsedHere& used_here,
                       LockFile* out) {
  const std::string name = LockFileName(data_name);
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool created = false;
    struct stat seen;
    if (::lstat(name.c_str(), &seen) == 0 && used_here(seen.st_dev, seen.st_ino))
      return RM_STATUS_FILE_IN_USE;
    int fd = ::open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT) {
        // Another process uses a lock file that is gone: a new one would
        // be a second lock table.
        if (!exclusive) return RM_STATUS_FILE_IN_USE;
        fd = CreateExclusive(name);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return StatusFromLmdb(errno, LmdbDoing::kOpen);
        created = true;
      } else if (err == ELOOP) {
        // A symlink: LMDB would write through it.
        if (!exclusive) return RM_STATUS_FILE_IN_USE;
        if (::unlink(name.c_str()) != 0 && errno != ENOENT)
          return StatusFromLmdb(errno, LmdbDoing::kOpen);
        continue;
      } else if ((err == EACCES || err == EPERM) && exclusive) {
        // Another user's lock file, which nobody uses now: a sole opener
        // that may write the directory makes its own, else it reads
        // without one (46 tells the caller so).
        int probe = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        const bool in_use = probe >= 0 && InUseByAnotherProcess(probe);
        if (probe >= 0) ::close(probe);
        if (in_use) return RM_STATUS_FILE_IN_USE;
        if (::unlink(name.c_str()) != 0 && errno != ENOENT)
          return StatusFromLmdb(err, LmdbDoing::kOpen);
        continue;
      } else {
        return StatusFromLmdb(err, LmdbDoing::kOpen);
      }
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return StatusFromLmdb(err, LmdbDoing::kOpen);
    }
    if (used_here(st.st_dev, st.st_ino)) {
      // Swapped in since the look above: keep the descriptor open, as
      // closing it would cost this process its marks on the table.
      return RM_STATUS_FILE_IN_USE;
    }
    if (!S_ISREG(st.st_mode) || Planted(st, data_name)) {
      ::close(fd);
      if (!exclusive) return RM_STATUS_FILE_IN_USE;
      // Where it cannot be removed (another user's, in a sticky
      // directory), the file is read without a lock table.
      if (::unlink(name.c_str()) != 0 && errno != ENOENT)
        return StatusFromLmdb(errno, LmdbDoing::kOpen);
      continue;
    }
    if (exclusive && !created && InUseByAnotherProcess(fd)) {
      ::close(fd);
      return RM_STATUS_FILE_IN_USE;
    }
    // Only the one user of a lock file may change its size: the others
    // count their reader slots from the size they met.  Filling the holes
    // of a sparse one changes no byte.
    int err = 0;
    if (exclusive && st.st_size < kLockFileBytes)
      err = AllocateLockFile(fd);
    else if (off_t(st.st_blocks) * 512 < st.st_size)
      err = ::fallocate(fd, 0, 0, st.st_size) == 0 ? 0 : errno;
    if (err != 0 && err != EOPNOTSUPP && err != ENOSYS) {
      ::close(fd);
      if (created) ::unlink(name.c_str());
      return StatusFromLmdb(err, LmdbDoing::kWrite);
    }
    out->fd = fd;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    return RM_STATUS_SUCCESS;
  }
  return RM_STATUS_FILE_IN_USE;
}

bool LockFileStillAt(const std::string& data_name, const LockFile& lock) {
  struct stat st;
  return ::lstat(LockFileName(data_name).c_str(), &st) == 0 && st.st_dev == lock.dev &&
         st.st_ino == lock.ino;
}

Status BecomeLocklessReader(const std::string& data_name, int data_fd, const UsedHere& used_here,
                            std::chrono::steady_clock::time_point deadline) {
  struct flock mark = MarkLock(F_RDLCK);
  if (::fcntl(data_fd, F_OFD_SETLK, &mark) != 0) return StatusFromLmdb(errno, LmdbDoing::kOpen);
  // No lock file: nobody has written the file since it was made (writers
  // make one).  One this process uses is never opened a second time.
  const std::string name = LockFileName(data_name);
  struct stat seen;
  if (::lstat(name.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) ||
      used_here(seen.st_dev, seen.st_ino))
    return RM_STATUS_SUCCESS;
  int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return RM_STATUS_SUCCESS;  // unreadable: no writer to wait for
  // Taken and let go at once: only to know that no writer is inside a
  // transaction now.
  const int err = WaitFlock(fd, LOCK_EX, deadline);
  if (err == 0) ::flock(fd, LOCK_UN);
  if (err == EWOULDBLOCK) {
    ::close(fd);
    return RM_STATUS_FILE_IN_USE;
  }
  ::close(fd);
  return RM_STATUS_SUCCESS;
}

bool LocklessReadersPresent(int fd) {
  struct flock probe = MarkLock(F_WRLCK);
  return fd >= 0 && ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

}  // namespace recmgr
