// backend.h - local files, each one LMDB environment in a single file.
#ifndef RECMGR_LMDB_BACKEND_H
#define RECMGR_LMDB_BACKEND_H

#include "storage.h"

namespace recmgr {

// The process's one LMDB backend.
Backend& LmdbBackend();

// Whether RECMGR_SYNC=full asks for LMDB's full sync on every commit.
bool FullSyncFromEnvironment();

}  // namespace recmgr

#endif  // RECMGR_LMDB_BACKEND_H
