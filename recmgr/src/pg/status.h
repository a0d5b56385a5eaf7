// status.h - PostgreSQL outcomes as record-manager statuses.
//
// Every libpq failure of the backend becomes a status here and nowhere
// else, so the mapping can be read and tested as one table.
#ifndef RECMGR_PG_STATUS_H
#define RECMGR_PG_STATUS_H

#include <libpq-fe.h>

#include <cstdint>

#include "file_spec.h"  // Status

namespace recmgr::pg {

// Which call is failing; a few errors mean different things in each.
enum class Context {
  kOpen,    // finding a file: a missing table means "file not found"
  kCreate,  // making a file: no permission is a create error
  kOther,   // any call on an open file
};

// The status for a server error whose SQLSTATE is `sqlstate` (five
// characters; null or malformed gives 2).
Status StatusFromSqlState(const char* sqlstate, Context context);

// The status for a finished statement: 0 when it succeeded, 20 when the
// server could not be reached (no result, or the connection is gone), else
// the SQLSTATE's status.
Status StatusFromResult(const PGresult* result, const PGconn* conn, Context context);

}  // namespace recmgr::pg

#endif  // RECMGR_PG_STATUS_H
