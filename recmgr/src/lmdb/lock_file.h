// lock_file.h - the files recmgr makes beside a data file, made so
// that no planted name, full disk or second lock table can hurt a file.
//
// LMDB keeps its reader table and writer lock in "<name>-lock" and builds
// a fresh table whenever it is the only process with that lock file open.
// A table built while another process still uses the old one (deleted, or
// the data file renamed over) un-serialises the writers, so recmgr decides
// beforehand which lock file LMDB will use:
//  - the opener holding the data file's flock exclusively (nobody else has
//    the file open) may make the lock file anew, and does so when it is
//    missing or is not a plain file;
//  - an opener that shares the flock needs the lock file that the others
//    use: a missing one gives 85;
//  - a lock file that another process's LMDB has open while nobody has
//    this data file open belongs to a file that was replaced: 85.
// Every file made is created with O_CREAT|O_EXCL|O_NOFOLLOW (never through
// a symlink, owned by the caller, with the caller's umask) and has its
// blocks allocated before LMDB maps it, so that a full disk is a status,
// not SIGBUS.
#ifndef RECMGR_LMDB_LOCK_FILE_H
#define RECMGR_LMDB_LOCK_FILE_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "file_spec.h"

namespace recmgr {

// Reader slots per file, shared by every process that has it open.
constexpr unsigned kMaxReaders = 2048;

std::string LockFileName(const std::string& data_name);

// Creates path for reading and writing, refusing any name already there
// (a symlink included).  Returns the descriptor, or -1 with errno set.
int CreateExclusive(const std::string& path);

// Makes a new lock file's blocks exist: LMDB maps it and writes through
// the map, where a full disk would be SIGBUS.  0 or an errno.
int AllocateLockFile(int fd);

// Allocates the first bytes of fd (growing the file to that size), so
// that a write through a map of them cannot fault.  0 or an errno.
int AllocateBlocks(int fd, off_t bytes);

// The lock file an environment will use, opened and checked.
struct LockFile {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Tells whether an environment of this process uses the lock file
// (device, inode).  Such a file is never opened again: closing a second
// descriptor of it would drop the record locks by which LMDB marks this
// process as a user of the table.
using UsedHere = std::function<bool(dev_t, ino_t)>;

// Opens (exclusive: or makes) the lock file for data_name as the rules
// above say.  0 and *out filled; 85, 46, 18 or 2 otherwise.
Status PrepareLockFile(const std::string& data_name, bool exclusive, const UsedHere& used_here,
                       LockFile* out);

// Whether the name still names the lock file that was prepared (LMDB
// opens it by name).
bool LockFileStillAt(const std::string& data_name, const LockFile& lock);

// Readers without the lock table.  A user who may read a file but not
// write its lock file cannot register in the table, by which readers tell
// writers which pages they still read.  Such a reader marks the data file
// instead, with a read lock on one byte past any data (held by its
// descriptor data_fd, a read-only one will do), then waits until no
// writer is inside a transaction (the writer gate's flock); from then on
// every writer sees the mark at its begin and gives 85.  So nothing is
// written in place while it reads.  0, or 85 when a writer stays past
// deadline.
Status BecomeLocklessReader(const std::string& data_name, int data_fd, const UsedHere& used_here,
                            std::chrono::steady_clock::time_point deadline);

// Whether a reader without the lock table has the file open (fd: any
// descriptor of the data file).
bool LocklessReadersPresent(int fd);

}  // namespace recmgr

#endif  // RECMGR_LMDB_LOCK_FILE_H
