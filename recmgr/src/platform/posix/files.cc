// files.cc - files on POSIX systems (Linux: statx for creation times).
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace recmgr {
namespace platform {

// Carries out file operations as direct system calls on descriptors and names, keeping no state of
// its own between calls. Opens and creations all go through OpenRetrying, which repeats a call
// that a signal interrupted. Identities read by fstat, lstat and statx take the same device and
// inode form, so one got from a handle can be compared with one got from a name. Descriptors and
// mapped views belong to the caller, who ends them with CloseFile and Unmap.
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
  // O_CLOEXEC keeps the descriptor from passing to a program this process executes. On failure
  // *out is left as it was.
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

bool FactsOf(FileHandle file, FileFacts* out, const FileIdentity* /*known*/) {
  struct statx sx;
  // AT_EMPTY_PATH makes statx describe the descriptor itself. The call can succeed without a
  // creation time, so the returned mask is checked too; otherwise a missing stamp would pass for a
  // real one.
  if (::statx(file, "", AT_EMPTY_PATH, STATX_INO | STATX_SIZE | STATX_CTIME | STATX_BTIME, &sx) !=
          0 ||
      !(sx.stx_mask & STATX_BTIME) || !(sx.stx_mask & STATX_CTIME))
    return false;
  FileFacts f;
  // statx gives the device in two halves; makedev joins them into the number that st_dev holds, so
  // this identity equals the one from IdentityFromStat.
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

int CreateNew(const char* name, FileHandle* out, bool) {
  return OpenRetrying(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666, out);
}

int CreateTemporary(const char* name, FileHandle* out) {
#ifdef O_TMPFILE
  // A file with no name at all where the file system can make one: a
  // process killed between a named creation and its unlink would leave
  // the name behind.
  const char* slash = std::strrchr(name, '/');
  // O_TMPFILE opens a directory, not a name: "data/x" gives "data", "/x" gives "/" and "x" gives
  // ".".
  const std::string dir = slash == nullptr ? "." : slash == name ? "/" : std::string(name, slash);
  int tmp = OpenRetrying(dir.c_str(), O_RDWR | O_TMPFILE, 0666, out);
  // These three errors mean that unnamed files are not supported here; EISDIR comes from a kernel
  // that does not know the flag. Any other result, success included, is final.
  if (tmp != EOPNOTSUPP && tmp != EISDIR && tmp != EINVAL) return tmp;
#endif
  int err = CreateNew(name, out);
  if (err != 0) return err;
  if (::unlink(name) != 0) {
    // errno is saved before close, which may change it. The caller gets kNoFile and so has nothing
    // to close.
    err = errno;
    ::close(*out);
    *out = kNoFile;
  }
  return err;
}

int OpenExisting(const char* name, bool write, FileHandle* out, bool follow, bool) {
  return OpenRetrying(name, (write ? O_RDWR : O_RDONLY) | (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK, 0,
                      out);
}

void CloseFile(FileHandle file) {
  if (file >= 0) ::close(file);
}

bool FreeBytes(FileHandle file, uint64_t* out) {
  struct statvfs vfs;
  // f_bavail leaves out blocks reserved for privileged users and counts in units of f_frsize: 1000
  // blocks of 4096 bytes give 4096000.
  if (::fstatvfs(file, &vfs) != 0) return false;
  *out = uint64_t(vfs.f_bavail) * vfs.f_frsize;
  return true;
}

bool FileSize(FileHandle file, uint64_t* out) {
  struct stat st;
  if (::fstat(file, &st) != 0 || st.st_size < 0) return false;
  *out = uint64_t(st.st_size);
  return true;
}

int64_t ReadAt(FileHandle file, void* buffer, size_t length, uint64_t offset) {
  ssize_t n;
  // Only an interrupted call is repeated. A short count goes back as it is, so a caller that needs
  // the whole length must go on from there.
  do n = ::pread(file, buffer, length, off_t(offset));
  while (n < 0 && errno == EINTR);
  return n;
}

int64_t WriteAt(FileHandle file, const void* buffer, size_t length, uint64_t offset) {
  ssize_t n;
  do n = ::pwrite(file, buffer, length, off_t(offset));
  while (n < 0 && errno == EINTR);
  return n;
}

uint64_t FileSizeLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return uint64_t(limit.rlim_cur);
}

int LookUpName(const char* name, bool follow, NameKind* kind, FileIdentity* identity) {
  struct stat st;
  // With follow, a link whose target is missing gives ENOENT, and kLink cannot come out; without
  // it the link itself is described.
  if ((follow ? ::stat(name, &st) : ::lstat(name, &st)) != 0) return errno;
  *kind = S_ISREG(st.st_mode)   ? NameKind::kFile
          : S_ISLNK(st.st_mode) ? NameKind::kLink
          : S_ISDIR(st.st_mode) ? NameKind::kDirectory
                                : NameKind::kOther;
  *identity = IdentityFromStat(st);
  return 0;
}

int RemoveName(const char* name) { return ::unlink(name) == 0 ? 0 : errno; }

int RenameOver(const char* from, const char* to) { return std::rename(from, to) == 0 ? 0 : errno; }

int RenameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // EEXIST returns here, as do other real failures; only a missing flag or system call goes on to
  // the hard link.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link also refuses a taken name.
  if (::link(from, to) != 0) return errno;
  ::unlink(from);
  return 0;
}

int SyncFile(FileHandle file) { return ::fsync(file) == 0 ? 0 : errno; }

int ExtendFile(FileHandle file, uint64_t size) {
  struct stat st;
  if (::fstat(file, &st) != 0) return errno;
  // ftruncate would also cut a file short, so one already large enough is left alone: 8192 bytes
  // stay 8192 when 4096 are asked for.
  if (uint64_t(st.st_size) >= size) return 0;
  return ::ftruncate(file, off_t(size)) == 0 ? 0 : errno;
}

bool NamesIn(const std::string& dir, const std::string& prefix, std::vector<std::string>* out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  // Matches are added to what *out already holds, in the directory's own order, which is not
  // sorted.
  while (struct dirent* e = ::readdir(d))
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0 &&
        std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      out->push_back(e->d_name);
  ::closedir(d);
  return true;
}

int MapForReading(FileHandle file, size_t length, MappedView* out) {
  // The mapping stays valid after file is closed. A length of 0 is refused with EINVAL, and *out
  // is set only on success.
  void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, file, 0);
  if (map == MAP_FAILED) return errno;
  out->data = static_cast<const uint8_t*>(map);
  out->length = length;
  return 0;
}

void Unmap(MappedView* view) {
  // A null data marks a view that is not mapped, so a second Unmap of the same view does nothing.
  if (view->data != nullptr) ::munmap(const_cast<uint8_t*>(view->data), view->length);
  view->data = nullptr;
}

// LMDB's POSIX build grows the file with its data; the map is address
// space only.
bool MapSizesTheFile() { return false; }

// Its POSIX build keeps them in the lock file's map.
bool TableMutexesAreNamed() { return false; }

}  // namespace platform
}  // namespace recmgr
