// backend.h - recmgr files kept in a PostgreSQL database.
//
// For a file shared by applications on several machines: each file is a
// table with one index per key in the database that libpq's environment
// names (see conn.h and sql.h).  Same operations, statuses and
// order as the LMDB backend:
//  - a file's name is "postgresql:NAME" (name.h); a bad NAME gives 11;
//  - create replaces a file in one server transaction;
//  - an insert that returned 0 is committed with the server's synchronous
//    commit (durable on the server's disk), and reads see every committed
//    insert of every client at once;
//  - a server that cannot be reached gives 20, a lock not obtained within
//    the lock timeout (5 s unless the session sets one) gives 85;
//  - 20 from a write means nothing of it was committed: a commit whose
//    answer was lost is looked up on the server (outcome.h), giving 0 if
//    it committed, or 1000 when the server could not be asked in time.
// Connections are pooled per process and shared by every file.
#ifndef RECMGR_PG_BACKEND_H
#define RECMGR_PG_BACKEND_H

#include "storage.h"

namespace recmgr::pg {

// The process's PostgreSQL backend.
Backend& PgBackend();

}  // namespace recmgr::pg

#endif  // RECMGR_PG_BACKEND_H
