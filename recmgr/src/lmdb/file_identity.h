// file_identity.h - which file a stat describes, in the platform seam's one
// form of a file's identity (device and inode), and the order of files as
// they were born: the seam's one statx (platform::FactsOf) gives the birth
// time, so that a recycled inode number is another file.
#ifndef RECMGR_LMDB_FILE_IDENTITY_H
#define RECMGR_LMDB_FILE_IDENTITY_H

#include <sys/stat.h>

#include "platform/files.h"

namespace recmgr {

using platform::FileFacts;
using platform::FileIdentity;

inline FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.volume = uint64_t(st.st_dev);
  id.index = uint64_t(st.st_ino);
  return id;
}

// Orders the facts of files by the file as born, whatever was written to
// it since.
struct BornBefore {
  bool operator()(const FileFacts& a, const FileFacts& b) const {
    if (a.identity != b.identity) return a.identity < b.identity;
    if (a.birth_seconds != b.birth_seconds) return a.birth_seconds < b.birth_seconds;
    return a.birth_nanoseconds < b.birth_nanoseconds;
  }
};

}  // namespace recmgr

#endif  // RECMGR_LMDB_FILE_IDENTITY_H
