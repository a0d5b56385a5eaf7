// presence.h - opening a data file and marking this process as one that
// has it open with a lock table.
//
// Every process that uses a file's lock table holds a read lock on the
// presence byte of the data file and of its lock file (byte_locks.h) for
// as long as it has the file open.  A writer that gets the data file's
// byte exclusively is its first opener: no other process uses a table
// with it, so the lock file may be made anew (lock_file.h); others wait
// (a bounded while) until it has finished and shares.  A creation holds
// the old lock file's byte exclusively before it replaces a file, so no
// process goes on writing a file that has been replaced.  A user who may
// only read the files can take none of these exclusively, and its read
// locks only make an opener take the cautious path (not first).
#ifndef RECMGR_LMDB_PRESENCE_H
#define RECMGR_LMDB_PRESENCE_H

#include <cstdint>

#include "status_code.h"
#include "lmdb/byte_locks.h"
#include "platform/files.h"

namespace recmgr {

struct DataFile {
  FileHandle fd = platform::kNoFile;
  platform::FileIdentity identity;
  uint64_t size = 0;
  bool regular = false;   // a plain file (not a device, a FIFO...)
  bool writable = false;  // fd is open for writing
  bool first = false;     // holds the presence byte exclusively
};

// Opens name, for reading and writing where this user may write it, and
// a writer takes its presence: exclusively when nobody holds it, else
// shared, waiting until deadline for a first opener or a creation, with
// `held` unlocked while it sleeps.  A reader that may not write takes
// none here.  Checks that the name still names the file opened.
Status OpenDataFile(const char* name, MutexLock& held, Clock::time_point deadline, DataFile* out);

// A first opener's exclusive presence made shared, atomically.
void SharePresence(FileHandle fd, int64_t byte);

}  // namespace recmgr

#endif  // RECMGR_LMDB_PRESENCE_H
