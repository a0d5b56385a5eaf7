// name.h - names of files kept in PostgreSQL.
//
// "postgresql:NAME" names the file NAME inside the database that libpq's
// environment reaches.  NAME is 1 to 63 letters, digits and underscores: it
// is a row in the file registry, never part of SQL text and never part of
// the connection settings, so a printed file name carries no password.
#ifndef RECMGR_PG_NAME_H
#define RECMGR_PG_NAME_H

#include <cstdint>
#include <string>
#include <string_view>

#include "file_spec.h"  // Status

namespace recmgr::pg {

inline constexpr std::string_view kNamePrefix = "postgresql:";
inline constexpr size_t kMaxNameLength = 63;

// True when full_name names a file kept in PostgreSQL (begins with the
// prefix), valid or not.
// (Inline: a build without the backend refuses such names by it.)
inline bool IsPgFileName(std::string_view full_name) {
  return full_name.substr(0, kNamePrefix.size()) == kNamePrefix;
}

// Checks a name that IsPgFileName accepted and stores the part after the
// prefix in *name.  Returns 0, or 11 (invalid file name).
Status ParsePgFileName(std::string_view full_name, std::string* name);

}  // namespace recmgr::pg

#endif  // RECMGR_PG_NAME_H
