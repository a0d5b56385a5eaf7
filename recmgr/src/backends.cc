// backends.cc - which backend keeps a file.
#include "lmdb_backend.h"
#include "storage.h"

namespace recmgr {

Backend& BackendFor(const char* /*name*/) { return LmdbBackend(); }

}  // namespace recmgr
