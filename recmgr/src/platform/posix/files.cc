// files.cc - files on POSIX systems (Linux: statx for creation times).
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace recmgr {
namespace platform {

const FileHandle kNoFile = -1;

namespace {

FileIdentity IdentityFromStat(const struct stat& st) {
  FileIdentity id;
  id.volume = uint64_t(st.st_dev);
  id.index = uint64_t(st.st_ino);
  return id;
}

int OpenRetrying(const char* name, int flags, mode_t mode, FileHandle* out) {
  int fd;
  do fd = ::open(name, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  *out = fd;
  return 0;
}

}  // namespace

bool IdentityOf(FileHandle file, FileIdentity* out) {
  struct stat st;
  if (::fstat(file, &st) != 0) return false;
  *out = IdentityFromStat(st);
  return true;
}

bool IdentityOfName(const char* name, FileIdentity* out) {
  struct stat st;
  if (::lstat(name, &st) != 0) return false;
  *out = IdentityFromStat(st);
  return true;
}

bool FactsOf(FileHandle file, FileFacts* out) {
  struct statx sx;
  if (::statx(file, "", AT_EMPTY_PATH, STATX_INO | STATX_SIZE | STATX_CTIME | STATX_BTIME, &sx) !=
          0 ||
      !(sx.stx_mask & STATX_BTIME) || !(sx.stx_mask & STATX_CTIME))
    return false;
  FileFacts f;
  f.identity.volume = uint64_t(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  f.identity.index = sx.stx_ino;
  f.birth_seconds = sx.stx_btime.tv_sec;
  f.birth_nanoseconds = sx.stx_btime.tv_nsec;
  f.change_seconds = sx.stx_ctime.tv_sec;
  f.change_nanoseconds = sx.stx_ctime.tv_nsec;
  f.size = sx.stx_size;
  *out = f;
  return true;
}

bool ClockNow(int64_t* seconds, uint32_t* nanoseconds) {
  // The coarse clock is the one the kernel stamps change times with.
  struct timespec now;
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return false;
  *seconds = now.tv_sec;
  *nanoseconds = uint32_t(now.tv_nsec);
  return true;
}

int CreateNew(const char* name, FileHandle* out) {
  return OpenRetrying(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666, out);
}

int OpenExisting(const char* name, bool write, FileHandle* out) {
  return OpenRetrying(name, (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK, 0, out);
}

void CloseFile(FileHandle file) {
  if (file >= 0) ::close(file);
}

bool FreeBytes(FileHandle file, uint64_t* out) {
  struct statvfs vfs;
  if (::fstatvfs(file, &vfs) != 0) return false;
  *out = uint64_t(vfs.f_bavail) * vfs.f_frsize;
  return true;
}

}  // namespace platform
}  // namespace recmgr
