// status.cc - the one mapping from SQLSTATEs to statuses.
#include "pg/status.h"

#include <cstring>

#include "failure.h"
#include "recmgr.h"

namespace recmgr::pg {

namespace {

struct Mapping {
  const char* code;  // a full SQLSTATE, or a two-character class
  Status status;
};

// Checked in order: full codes before the classes that contain them.
constexpr Mapping kMappings[] = {
    {"23505", RM_STATUS_DUPLICATE_KEY},  // unique_violation
    {"55P03", RM_STATUS_FILE_IN_USE},    // lock_not_available
    {"40P01", RM_STATUS_FILE_IN_USE},    // deadlock_detected
    {"40001", RM_STATUS_FILE_IN_USE},    // serialization_failure
    {"53100", RM_STATUS_DISK_FULL},      // disk_full
    {"53300", RM_STATUS_INACTIVE},       // too_many_connections
    {"57P01", RM_STATUS_INACTIVE},       // admin_shutdown
    {"57P02", RM_STATUS_INACTIVE},       // crash_shutdown
    {"57P03", RM_STATUS_INACTIVE},       // cannot_connect_now
    {"08", RM_STATUS_INACTIVE},          // connection exception
    {"28", RM_STATUS_INACTIVE},          // invalid authorization
    {"3D000", RM_STATUS_INACTIVE},       // invalid_catalog_name
};

bool Matches(const char* sqlstate, const char* code) {
  return std::strncmp(sqlstate, code, std::strlen(code)) == 0;
}

}  // namespace

Status StatusFromSqlState(const char* sqlstate, Context context) {
  if (sqlstate == nullptr || std::strlen(sqlstate) != 5) {
    return RM_STATUS_IO_ERROR;
  }
  // Permission and read-only servers: a create cannot make the file, any
  // other call may not do what it asked.
  if (Matches(sqlstate, "42501") || Matches(sqlstate, "25006")) {
    return context == Context::kCreate ? RM_STATUS_CREATE_IO_ERROR : RM_STATUS_ACCESS_DENIED;
  }
  // A registry or file table that is not there: on open the file does not
  // exist; on an open file another client has replaced it.
  if (Matches(sqlstate, "42P01") || Matches(sqlstate, "3F000")) {
    return context == Context::kCreate ? RM_STATUS_CREATE_IO_ERROR : RM_STATUS_FILE_NOT_FOUND;
  }
  for (const Mapping& m : kMappings) {
    if (Matches(sqlstate, m.code)) return m.status;
  }
  return context == Context::kCreate ? RM_STATUS_CREATE_IO_ERROR : RM_STATUS_IO_ERROR;
}

Status StatusFromResult(const PGresult* result, const PGconn* conn, Context context) {
  if (result == nullptr || PQstatus(conn) != CONNECTION_OK) {
    NoteFailure(PQerrorMessage(conn));
    return RM_STATUS_INACTIVE;
  }
  switch (PQresultStatus(result)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
      return RM_STATUS_SUCCESS;
    case PGRES_FATAL_ERROR:
      return StatusFromSqlState(PQresultErrorField(result, PG_DIAG_SQLSTATE), context);
    default:
      return RM_STATUS_IO_ERROR;
  }
}

}  // namespace recmgr::pg
