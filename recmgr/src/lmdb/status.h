// status.h - LMDB's and the system's error codes as recmgr statuses.
#ifndef RECMGR_LMDB_STATUS_H
#define RECMGR_LMDB_STATUS_H

#include "status_code.h"

namespace recmgr {

// What was being done when the error came: the same errno means a missing
// file on open (12) but a missing directory on create (25).
enum class LmdbDoing { kOpen, kCreate, kRead, kWrite };

// The one place where an LMDB return code (0, MDB_* or an errno value)
// becomes a status.
Status StatusFromLmdb(int rc, LmdbDoing doing);

}  // namespace recmgr

#endif  // RECMGR_LMDB_STATUS_H
