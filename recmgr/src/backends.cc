// backends.cc - which backend keeps a file: a name that begins with
// "postgresql:" names a file in a PostgreSQL database, any other a path.
#include "lmdb/backend.h"
#include "storage.h"
#ifdef RECMGR_WITH_POSTGRES
#include "pg/backend.h"
#include "pg/name.h"
#endif

namespace recmgr {

Backend& BackendFor(const char* name) {
#ifdef RECMGR_WITH_POSTGRES
  if (name != nullptr && pg::IsPgFileName(name)) return pg::PgBackend();
#else
  (void)name;
#endif
  return LmdbBackend();
}

}  // namespace recmgr
