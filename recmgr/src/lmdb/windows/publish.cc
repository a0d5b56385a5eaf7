// publish.cc - publishing a creation, and leftovers of killed creations,
// on Windows.
//
// Windows will not rename a file over one that any process has open
// (LMDB opens its files without FILE_SHARE_DELETE), so an old file in use
// is told by the rename's refusal, and waited for up to the lock bound.
// An old file is replaced lock file first, a free name is taken data file
// first, as on POSIX (../publish.cc).
#include "lmdb/publish.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "failure.h"
#include "lmdb/byte_locks.h"
#include "lmdb/lock_file.h"
#include "lmdb/status.h"
#include "platform/process.h"
#include "recmgr.h"
#include "storage.h"

namespace recmgr {
namespace {

bool InUse(int err) { return err == EACCES || err == EBUSY; }

Status LockFileInTheWay(const std::string& lock, int err) {
  const std::string why = "cannot put the lock file at " + lock + ": " + std::strerror(err);
  NoteFailure(why.c_str());
  return RM_STATUS_CREATE_IO_ERROR;
}

size_t LastSeparator(const std::string& path) { return path.find_last_of("\\/"); }

}  // namespace

std::string DirectoryOf(const std::string& path) {
  const size_t slash = LastSeparator(path);
  if (slash == std::string::npos) return ".";
  // "C:\name" and "\name": the root, with its separator.
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

// NTFS journals its directories, and the renames ask to be written
// through: there is no directory to flush.
bool SyncDirectory(const std::string&) { return true; }

// Leftovers of creations whose process has ended: "<base>.creating.<pid>.
// <n>" and its "-lock".  A creator holds its temporary file's presence
// byte from the moment it is made, so a leftover is one whose process is
// gone and whose byte is free.
void RemoveLeftovers(const std::string& path) {
  const std::string dir = DirectoryOf(path);
  const size_t slash = LastSeparator(path);
  const std::string prefix =
      (slash == std::string::npos ? path : path.substr(slash + 1)) + ".creating.";
  std::vector<std::string> names;
  if (!platform::NamesIn(dir, prefix, &names)) return;
  const std::string base = slash == std::string::npos ? std::string() : dir + "\\";
  for (const std::string& entry : names) {
    const char* p = entry.c_str() + prefix.size();
    char* end;
    const unsigned long long pid = std::strtoull(p, &end, 10);
    if (end == p || *end != '.' || pid == 0) continue;
    const char* n = end + 1;
    std::strtoul(n, &end, 10);
    if (end == n || (*end != '\0' && std::strcmp(end, "-lock") != 0)) continue;
    if (platform::ProcessAlive(pid)) continue;
    const std::string full = base + entry;
    const std::string data = *end == '\0' ? full : full.substr(0, full.size() - 5);
    FileHandle fd = platform::kNoFile;
    const int err = platform::OpenExisting(data.c_str(), false, &fd);
    if (err == 0) {
      const bool free = !LockedByOther(fd, kPresenceByte, 1, LockMode::kExclusive);
      platform::CloseFile(fd);
      if (!free) continue;
    } else if (err != ENOENT) {
      continue;
    }
    platform::RemoveName(full.c_str());
  }
}

Status PublishFile(MutexLock& held, const OpenHere& open_here, const std::string& temp,
                   const std::string& temp_lock, const char* name, bool replace) {
  const std::string lock = LockFileName(name);
  const Clock::time_point deadline = Clock::now() + LockWait();
  Status refusal = RM_STATUS_SUCCESS;
  bool lock_in_place = false;
  const bool done = WaitUntil(
      [&] {
        platform::NameKind kind;
        platform::FileIdentity at_name;
        int err = platform::LookUpName(name, true, &kind, &at_name);
        if (err == 0) {
          if (!replace)
            refusal = RM_STATUS_FILE_EXISTS;
          else if (kind != platform::NameKind::kFile)
            refusal = RM_STATUS_CREATE_IO_ERROR;
          else if (open_here(at_name))
            refusal = RM_STATUS_FILE_IN_USE;
          platform::FileIdentity at_lock;
          if (refusal == RM_STATUS_SUCCESS && !lock_in_place &&
              platform::IdentityOfName(lock.c_str(), &at_lock) && open_here(at_lock))
            refusal = RM_STATUS_FILE_IN_USE;
          if (refusal != RM_STATUS_SUCCESS) return true;
          // Should the data file's rename never succeed, the old file
          // merely gets a fresh, unused table.
          if (!lock_in_place) {
            err = platform::RenameOver(temp_lock.c_str(), lock.c_str());
            if (InUse(err)) return false;
            if (err != 0) {
              refusal = LockFileInTheWay(lock, err);
              return true;
            }
            lock_in_place = true;
          }
          err = platform::RenameOver(temp.c_str(), name);
          if (InUse(err)) return false;
          if (err != 0) refusal = StatusFromLmdb(err, LmdbDoing::kCreate);
          return true;
        }
        if (err != ENOENT) {
          refusal = StatusFromLmdb(err, LmdbDoing::kCreate);
          return true;
        }
        if (platform::LookUpName(name, false, &kind, &at_name) == 0) {  // a dangling link
          refusal = RM_STATUS_CREATE_IO_ERROR;
          return true;
        }
        err = platform::RenameNoReplace(temp.c_str(), name);
        if (err == EEXIST) return false;  // another creation came first: look again
        if (err != 0) {
          refusal = StatusFromLmdb(err, LmdbDoing::kCreate);
          return true;
        }
        err = platform::RenameOver(temp_lock.c_str(), lock.c_str());
        if (err != 0) {
          refusal = LockFileInTheWay(lock, err);
          platform::RenameOver(name, temp.c_str());
        }
        return true;
      },
      deadline, &held);
  if (!done) return RM_STATUS_FILE_IN_USE;
  return refusal;
}

}  // namespace recmgr
