// backend.h - local files, each one LMDB environment in a single file.
#ifndef RECMGR_LMDB_BACKEND_H
#define RECMGR_LMDB_BACKEND_H

#include <cstdint>

#include "storage.h"

namespace recmgr {

// The process's one LMDB backend.
Backend& LmdbBackend();

// A number for a temporary name: random, with a counter mixed in where
// the system gives no randomness.
uint64_t UnguessableNumber();

// Whether RECMGR_SYNC=full asks for LMDB's full sync on every commit.
bool FullSyncFromEnvironment();

}  // namespace recmgr

#endif  // RECMGR_LMDB_BACKEND_H
