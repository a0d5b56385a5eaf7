// file_lock.h - the flock protocol that keeps a file in place while any
// process has it open, and the creation's publishing step under it.
//
// A creation renames a new file over the old one, and a process still
// writing the old one would lose its inserts.  So every process that has
// a file open holds a shared flock on it, and a creation takes the old
// file exclusively before replacing it.  An opener that gets the flock
// exclusively knows that nobody else has the file open, which is when its
// lock file may be made anew (lock_file.h).  flock, not fcntl: an fcntl
// lock belongs to the whole process and goes with any close of the file,
// LMDB's own included.
#ifndef RECMGR_LMDB_FILE_LOCK_H
#define RECMGR_LMDB_FILE_LOCK_H

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "file_spec.h"

namespace recmgr {

using Clock = std::chrono::steady_clock;

bool SameFile(const struct stat& a, const struct stat& b);

// Tries flock op once without waiting.  Returns 0 when the lock is held,
// and also where the file system has no flock (the file is then used
// unlocked); EWOULDBLOCK when another holds it; else the error.
int TryFlock(int fd, int op);

// The pause between two tries of a lock another process holds.
void SleepBeforeRetry();

// Tries flock op until it is held or deadline passes, pausing a little
// longer after each try (from 50 µs up to 2 ms).  0 as TryFlock, or
// EWOULDBLOCK when another still holds it at the deadline, or the error.
int WaitFlock(int fd, int op, Clock::time_point deadline);

// Opens name and takes its flock, exclusively when nobody else has the
// file open, else shared; waits until deadline for a creation or a first
// opener that holds it exclusively, with `held` (the registry's lock)
// released while it sleeps.  Checks afterwards that the name still names
// the file locked: a creation may have replaced it in between.
Status OpenLocked(const char* name, std::unique_lock<std::mutex>& held, Clock::time_point deadline,
                  int* out, struct stat* st, bool* exclusive);

// Turns the exclusive flock of a first opener into a shared one, so that
// others may open the file.  The change is not atomic: a creation may
// replace the file meanwhile, which *replaced tells.
Status ShareFlock(const char* name, int fd, Clock::time_point deadline, bool* replaced);

// Whether this process has the file (device, inode) open.
using OpenHere = std::function<bool(dev_t, ino_t)>;

// Puts the built file temp at name (the creation holds temp's flock
// exclusively).  An old file there is held exclusively (so no other
// process has it open) and checked to be still at the name; its lock file
// is removed before the new file appears.  Returns with `held` locked;
// unlocks it only between attempts.
Status PublishFile(std::unique_lock<std::mutex>& held, const OpenHere& open_here,
                   const std::string& temp, const char* name, bool replace);

// Removes the leftovers of creations of path whose process has ended.
void RemoveLeftovers(const std::string& path);

std::string DirectoryOf(const std::string& path);
bool SyncDirectory(const std::string& dir);

}  // namespace recmgr

#endif  // RECMGR_LMDB_FILE_LOCK_H
