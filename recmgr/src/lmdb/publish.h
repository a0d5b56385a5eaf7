// publish.h - putting a newly built file at its name, with its own lock
// file, and removing what killed creations left behind.
#ifndef RECMGR_LMDB_PUBLISH_H
#define RECMGR_LMDB_PUBLISH_H

#include <functional>
#include <string>

#include "status_code.h"
#include "lmdb/file_identity.h"
#include "mutex.h"
#include "platform/files.h"

namespace recmgr {

// Whether this process has the file open, or uses the lock file.
using OpenHere = std::function<bool(const FileIdentity&)>;

// Puts the built file temp at name, and its lock file temp_lock beside it
// (the creation holds both files' presence bytes exclusively, so that no
// opener uses either before both are in place).  An old file there must
// be unused: its lock file's presence byte is taken exclusively, waiting
// up to the lock bound, so that no process goes on writing a file that
// was replaced.  Returns with `held` locked; unlocks it only while it
// waits.  An old file is replaced lock file first, a new name is taken
// data file first, so that a failure changes nothing.
Status PublishFile(MutexLock& held, const OpenHere& open_here, const std::string& temp,
                   const std::string& temp_lock, const char* name, bool replace);

// Removes the leftovers of creations of path whose process has ended.
void RemoveLeftovers(const std::string& path);

std::string DirectoryOf(const std::string& path);
bool SyncDirectory(const std::string& dir);

}  // namespace recmgr

#endif  // RECMGR_LMDB_PUBLISH_H
