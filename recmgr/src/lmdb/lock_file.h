// lock_file.h - the lock file beside a data file: which one LMDB will
// use, made so that no planted name, full disk, second lock table or
// reader's lock can hurt a file.
//
// LMDB keeps its reader table and writer mutex in "<name>-lock" and
// builds a fresh table whenever it alone has that lock file open.  A table
// built while another process still uses the old one (deleted, or the data
// file renamed over) un-serialises the writers, so recmgr decides first
// which lock file LMDB will use (presence.h for "first"):
//  - a first opener (no other process uses a lock table with this data
//    file) keeps the lock file when it is sound and unused; it makes a new
//    one when it is missing, not a plain file, not its to use (another
//    user's it may not write, or one planted in a directory anyone may
//    write), still used with another data file (this one was renamed over
//    that one's), or readable by users who may not write it;
//  - any other opener uses the lock file that is there, or, where that
//    cannot be right (missing, planted), reads without a lock table.
// Every lock file is created with O_CREAT|O_EXCL|O_NOFOLLOW (never through
// a symlink, owned by the caller, with the caller's umask) and mode
// LockFileMode, and has its blocks allocated before LMDB maps it, so that
// a full disk is a status, not SIGBUS.
#ifndef RECMGR_LMDB_LOCK_FILE_H
#define RECMGR_LMDB_LOCK_FILE_H

#include <sys/types.h>

#include <functional>
#include <string>

#include "status_code.h"
#include "lmdb/byte_locks.h"
#include "lmdb/file_identity.h"
#include "platform/files.h"

namespace recmgr {

// Reader slots per file, shared by every process that has it open.
constexpr unsigned kMaxReaders = 2048;

std::string LockFileName(const std::string& data_name);

// Creates path for reading and writing with mode (less the umask;
// Windows: the directory's inherited ACL), refusing any name already there
// (a symlink included).  Returns the handle, or kNoFile with errno set.
FileHandle CreateExclusive(const std::string& path, mode_t mode = 0666);

// Creates the lock file of the data file data_name (which exists), with
// the mode LockFileMode gives for the data file's.  As CreateExclusive.
FileHandle CreateLockFileFor(const std::string& data_name);

// A lock file's mode beside a data file of data_mode: the same, less read
// for whoever may not write.  Readers who may not write use no lock table,
// and a lock they took on it (any reader may lock a file it can open)
// could hold everyone else up.
mode_t LockFileMode(mode_t data_mode);

// Makes a new lock file's blocks exist: LMDB maps it and writes through
// the map, where a full disk would be SIGBUS.  0 or an errno.
int AllocateLockFile(FileHandle fd);

// Allocates the first bytes of fd (growing the file to that size), so
// that a write through a map of them cannot fault.  0 or an errno.
int AllocateBlocks(FileHandle fd, int64_t bytes);

// The lock file an environment will use, opened, checked, and holding its
// presence byte (exclusively for a first opener until it shares).
struct LockFile {
  FileHandle fd = platform::kNoFile;
  platform::FileIdentity identity;
};

// Tells whether an environment of this process uses the lock file.  Such a file is never opened
// again: closing a second descriptor of it would drop the record locks by which LMDB marks this
// process as a user of the table.
using UsedHere = std::function<bool(const FileIdentity&)>;

// What an opener does with the lock table.
struct TableDecision {
  enum Kind {
    kUseTable,          // LockFile filled
    kReadWithoutTable,  // MDB_NOLOCK, the readers' mark (readers_mark.h)
    kStartAgain,        // the lock file changed while it was looked at
  };
  Kind kind = kUseTable;
  Status writes = RM_STATUS_SUCCESS;  // without the table: what a write gives
  std::string why;                    // and the reason, for the caller
};

// Decides as the rules above say.  data_fd: the data file, open for
// writing when data_writable; first: it holds the data file's presence
// byte exclusively.  A non-zero status fails the open.
Status PrepareLockFile(const std::string& data_name, FileHandle data_fd, bool data_writable,
                       bool first, const UsedHere& used_here, Clock::time_point deadline,
                       LockFile* out, TableDecision* how);

// Whether the name still names the lock file that was prepared (LMDB
// opens it by name).
bool LockFileStillAt(const std::string& data_name, const LockFile& lock);

}  // namespace recmgr

#endif  // RECMGR_LMDB_LOCK_FILE_H
