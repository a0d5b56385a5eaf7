// file_lock.cc - the flock protocol, publishing a creation, leftovers.
#include "lmdb/file_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "lmdb/lock_file.h"
#include "lmdb/status.h"
#include "recmgr.h"
#include "storage.h"

namespace recmgr {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int TryFlock(int fd, int op) {
  for (;;) {
    if (::flock(fd, op | LOCK_NB) == 0) return 0;
    int err = errno;
    if (err == EINTR) continue;
    if (err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EINVAL)
      return 0;
    return err;
  }
}

void SleepBeforeRetry() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

Status OpenLocked(const char* name, std::unique_lock<std::mutex>& held, Clock::time_point deadline,
                  int* out, struct stat* st, bool* exclusive) {
  for (;;) {
    // O_NONBLOCK: a FIFO put at the name must not hang the open.
    int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return StatusFromLmdb(errno, LmdbDoing::kOpen);
    int err = TryFlock(fd, LOCK_EX);
    *exclusive = err == 0;
    if (err == EWOULDBLOCK) err = TryFlock(fd, LOCK_SH);
    struct stat now;
    if (err == 0 && (::fstat(fd, st) != 0 || ::stat(name, &now) != 0)) err = errno;
    if (err == 0 && SameFile(*st, now)) {
      *out = fd;
      return RM_STATUS_SUCCESS;
    }
    ::close(fd);
    if (err != 0 && err != EWOULDBLOCK) return StatusFromLmdb(err, LmdbDoing::kOpen);
    if (Clock::now() >= deadline) return RM_STATUS_FILE_IN_USE;
    if (err == EWOULDBLOCK) {
      held.unlock();
      SleepBeforeRetry();
      held.lock();
    }
  }
}

int WaitFlock(int fd, int op, Clock::time_point deadline) {
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    const int err = TryFlock(fd, op);
    if (err != EWOULDBLOCK || Clock::now() >= deadline) return err;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(2)) pause *= 2;
  }
}

Status ShareFlock(const char* name, int fd, Clock::time_point deadline, bool* replaced) {
  for (;;) {
    int err = TryFlock(fd, LOCK_SH);
    if (err == 0) {
      struct stat locked, now;
      *replaced = ::fstat(fd, &locked) != 0 || ::stat(name, &now) != 0 || !SameFile(locked, now);
      return RM_STATUS_SUCCESS;
    }
    if (err != EWOULDBLOCK) return StatusFromLmdb(err, LmdbDoing::kOpen);
    if (Clock::now() >= deadline) return RM_STATUS_FILE_IN_USE;
    SleepBeforeRetry();
  }
}

// Reads the first bytes of the file and tells whether LMDB's meta page is
// there.  Keeps LMDB from turning an empty or foreign file into a new
// environment.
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
// <n>" and its "-lock".  A creator holds its temporary file's flock from
// the moment it is made, so a leftover is one whose process is gone and
// whose flock is free.  Other users' leftovers are left alone.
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
      const bool free_and_mine =
          TryFlock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_uid == me;
      ::close(fd);
      if (!free_and_mine) continue;
    } else if (errno != ENOENT) {
      continue;
    }
    struct stat st;
    if (::lstat(full.c_str(), &st) == 0 && st.st_uid == me) ::unlink(full.c_str());
  }
}

Status PublishFile(std::unique_lock<std::mutex>& held, const OpenHere& open_here,
                   const std::string& temp, const char* name, bool replace) {
  const std::string lock_file = LockFileName(name);
  const Clock::time_point deadline = Clock::now() + kLockWait;
  for (;;) {
    int old = -1;
    struct stat st;
    if (::stat(name, &st) == 0) {
      if (!replace) return RM_STATUS_FILE_EXISTS;
      if (!S_ISREG(st.st_mode)) return RM_STATUS_CREATE_IO_ERROR;
      if (open_here(st.st_dev, st.st_ino)) return RM_STATUS_FILE_IN_USE;
      old = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (old < 0 && errno != ENOENT) return StatusFromLmdb(errno, LmdbDoing::kCreate);
    } else if (errno != ENOENT) {
      return StatusFromLmdb(errno, LmdbDoing::kCreate);
    } else if (::lstat(name, &st) == 0) {
      // A symlink that leads nowhere.
      return RM_STATUS_CREATE_IO_ERROR;
    }
    int err = 0;
    bool moved = false;
    if (old >= 0) {
      err = TryFlock(old, LOCK_EX);
      struct stat locked, now;
      if (err == 0 && (::fstat(old, &locked) != 0 || ::stat(name, &now) != 0)) err = errno;
      moved = err == 0 && !SameFile(locked, now);
      if (err == ENOENT) {  // removed meanwhile
        moved = true;
        err = 0;
      }
    }
    if (err == 0 && !moved) {
      // The old lock table describes the old file, and nobody uses it now:
      // remove it before the new file appears, so that the new file's
      // first opener makes its own.
      if (old >= 0) ::unlink(lock_file.c_str());
      if (old >= 0) {
        if (::rename(temp.c_str(), name) != 0) err = errno;
      } else if (::link(temp.c_str(), name) == 0) {
        // link, unlike rename, refuses when another creation came first.
        ::unlink(temp.c_str());
      } else if (errno == EEXIST) {
        moved = true;
      } else if (::rename(temp.c_str(), name) != 0) {  // no hard links here
        err = errno;
      }
      // A lock file left by a file that was deleted belongs to nobody now
      // that this process holds the new file exclusively.
      if (err == 0 && !moved && old < 0) ::unlink(lock_file.c_str());
      if (old >= 0) ::close(old);
      if (err != 0) return StatusFromLmdb(err, LmdbDoing::kCreate);
      if (!moved) return RM_STATUS_SUCCESS;
    } else if (old >= 0) {
      ::close(old);
    }
    if (err != 0 && err != EWOULDBLOCK) return StatusFromLmdb(err, LmdbDoing::kCreate);
    if (Clock::now() >= deadline) return RM_STATUS_FILE_IN_USE;
    // Let this process's other calls go on while another process has the
    // file open (or another creation won the race for the name).
    held.unlock();
    SleepBeforeRetry();
    held.lock();
  }
}

}  // namespace recmgr
