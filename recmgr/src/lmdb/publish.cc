// publish.cc - publishing a creation; leftovers of killed creations.
#include "lmdb/publish.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "failure.h"
#include "lmdb/byte_locks.h"
#include "lmdb/lock_file.h"
#include "lmdb/status.h"
#include "recmgr.h"
#include "storage.h"

namespace recmgr {
namespace {

// The old file at name, held so that nobody uses it while it is replaced.
class OldFile {
 public:
  ~OldFile() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  // Whether no process uses the file (dev, ino) at name with a lock
  // table now; if so, keeps its lock file's presence byte exclusively.
  // *err: an error that ends the creation.
  bool Unused(const std::string& name, const struct stat& data, int* err) {
    if (lock_fd_ >= 0) return true;
    const std::string lock = LockFileName(name);
    lock_fd_ = ::open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (lock_fd_ < 0 && errno != ENOENT && errno != EACCES && errno != EPERM && errno != ELOOP) {
      *err = errno;
      return false;
    }
    if (lock_fd_ >= 0) {
      struct stat st;
      if (::fstat(lock_fd_, &st) == 0 && S_ISREG(st.st_mode) &&
          TryLockBytes(lock_fd_, kLockFilePresenceByte, 1, LockMode::kExclusive) == 0)
        return true;
      ::close(lock_fd_);
      lock_fd_ = -1;
      return false;
    }
    // No lock file this user may use: any user of the file marks the
    // data file too.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      if (errno != ENOENT) *err = errno;
      return errno == ENOENT;
    }
    struct stat st;
    const bool unused = ::fstat(fd, &st) == 0 && IdentityOf(st) == IdentityOf(data) &&
                        !LockedByOther(fd, kPresenceByte, 1, LockMode::kExclusive);
    ::close(fd);
    return unused;
  }

 private:
  int lock_fd_ = -1;
};

Status LockFileInTheWay(const std::string& lock, int err) {
  std::string why = "cannot put the lock file at " + lock + ": " + std::strerror(err);
  if (err == EPERM || err == EACCES) why = "another user's file " + lock + " is in the way";
  NoteFailure(why.c_str());
  return RM_STATUS_CREATE_IO_ERROR;
}

}  // namespace

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Leftovers of creations whose process has ended: "<base>.creating.<pid>.
// <n>" and its "-lock".  A creator holds its temporary file's presence
// byte from the moment it is made, so a leftover is one whose process is
// gone and whose byte is free.  Other users' leftovers are left alone.
void RemoveLeftovers(const std::string& path) {
  const std::string dir = DirectoryOf(path);
  const size_t slash = path.find_last_of('/');
  const std::string prefix =
      (slash == std::string::npos ? path : path.substr(slash + 1)) + ".creating.";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d))
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(e->d_name);
  ::closedir(d);
  const uid_t me = ::geteuid();
  for (const std::string& entry : names) {
    const char* p = entry.c_str() + prefix.size();
    char* end;
    const long pid = std::strtol(p, &end, 10);
    if (end == p || *end != '.' || pid <= 0) continue;
    const char* n = end + 1;
    std::strtoul(n, &end, 10);
    if (end == n || (*end != '\0' && std::strcmp(end, "-lock") != 0)) continue;
    if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    const std::string full = dir + "/" + entry;
    const std::string data = *end == '\0' ? full : full.substr(0, full.size() - 5);
    int fd = ::open(data.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      struct stat st;
      // Only its creator holds it exclusively; a reader's lock proves nothing.
      const bool free_and_mine = !LockedByOther(fd, kPresenceByte, 1, LockMode::kShared) &&
                                 ::fstat(fd, &st) == 0 && st.st_uid == me;
      ::close(fd);
      if (!free_and_mine) continue;
    } else if (errno != ENOENT) {
      continue;
    }
    struct stat st;
    if (::lstat(full.c_str(), &st) == 0 && st.st_uid == me) ::unlink(full.c_str());
  }
}

namespace {

// One creation's putting of its files at the name.  Each round looks at
// what is there now: another creation may have taken it, or the old
// file's users may have left.  A round returns true when it is done (the
// files are in place, or *refusal says why not), false to look again.
class Publication {
 public:
  Publication(const OpenHere& open_here, const std::string& temp, const std::string& temp_lock,
              const char* name, bool replace)
      : open_here_(open_here),
        temp_(temp),
        temp_lock_(temp_lock),
        name_(name),
        lock_(LockFileName(name)),
        replace_(replace) {}

  bool Round() {
    struct stat st;
    if (::stat(name_, &st) == 0) return Replace(st);
    if (errno != ENOENT) return Refuse(StatusFromLmdb(errno, LmdbDoing::kCreate));
    struct stat ls;
    if (::lstat(name_, &ls) == 0) {
      NoteFailure((std::string(name_) + " is a symbolic link that leads nowhere").c_str());
      return Refuse(RM_STATUS_CREATE_IO_ERROR);
    }
    return TakeFreeName();
  }
  Status refusal() const { return refusal_; }

 private:
  bool Refuse(Status status) {
    refusal_ = status;
    return true;
  }

  // A file is at the name: refused, or replaced once nobody uses it.
  bool Replace(const struct stat& st) {
    if (!replace_) return Refuse(RM_STATUS_FILE_EXISTS);
    if (!S_ISREG(st.st_mode)) return Refuse(RM_STATUS_CREATE_IO_ERROR);
    if (open_here_(IdentityOf(st))) return Refuse(RM_STATUS_FILE_IN_USE);
    struct stat ls;
    if (::lstat(lock_.c_str(), &ls) == 0 && open_here_(IdentityOf(ls)))
      return Refuse(RM_STATUS_FILE_IN_USE);
    int err = 0;
    if (!old_.Unused(name_, st, &err))
      return err != 0 && Refuse(StatusFromLmdb(err, LmdbDoing::kCreate));
    // Lock file first: should the data file's rename fail, the old file
    // keeps its data and merely gets a fresh, unused table.
    if (::rename(temp_lock_.c_str(), lock_.c_str()) != 0)
      return Refuse(LockFileInTheWay(lock_, errno));
    if (::rename(temp_.c_str(), name_) != 0)
      return Refuse(StatusFromLmdb(errno, LmdbDoing::kCreate));
    return true;
  }

  // Nothing at the name.  Data file first: link, unlike rename, refuses
  // when another creation came first.  Nobody uses it before its lock file
  // is in place: the creation holds its presence byte.
  bool TakeFreeName() {
    bool linked = false;
    if (::link(temp_.c_str(), name_) == 0)
      linked = true;
    else if (errno == EEXIST)
      return false;                                // look again
    else if (::rename(temp_.c_str(), name_) != 0)  // no hard links here
      return Refuse(StatusFromLmdb(errno, LmdbDoing::kCreate));
    if (::rename(temp_lock_.c_str(), lock_.c_str()) != 0) {
      const Status why = LockFileInTheWay(lock_, errno);
      if (linked)
        ::unlink(name_);
      else
        ::rename(name_, temp_.c_str());
      return Refuse(why);
    }
    if (linked) ::unlink(temp_.c_str());
    return true;
  }

  const OpenHere& open_here_;
  const std::string& temp_;
  const std::string& temp_lock_;
  const char* const name_;
  const std::string lock_;
  const bool replace_;
  OldFile old_;
  Status refusal_ = RM_STATUS_SUCCESS;
};

}  // namespace

Status PublishFile(MutexLock& held, const OpenHere& open_here, const std::string& temp,
                   const std::string& temp_lock, const char* name, bool replace) {
  Publication publication(open_here, temp, temp_lock, name, replace);
  if (!WaitUntil([&] { return publication.Round(); }, Clock::now() + LockWait(), &held))
    return RM_STATUS_FILE_IN_USE;
  return publication.refusal();
}

}  // namespace recmgr
