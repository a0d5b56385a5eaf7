// What the system says about an entry file's path when the record manager
// gave only a status: why a creation or a write cannot happen, and whether
// a file the record manager refused is one of its own that was damaged or
// some other file.  Names of files kept in PostgreSQL have no path, and
// give no answer.
#ifndef LKUP_TOOL_FILE_DIAGNOSIS_H
#define LKUP_TOOL_FILE_DIAGNOSIS_H

#include <cstdio>
#include <string>

namespace lkup_tool {

// True for a name the record manager keeps in a database, not a file.
bool names_a_database(const std::string& path);

// What is at path, following links.
enum class PathKind { kNothing, kDirectory, kOther };
PathKind path_kind(const std::string& path);

// The system's reason ("No such file or directory", "Not a directory") why
// path cannot be made, or "" when none is seen (what is at path already,
// such as a directory, the record manager's reason says).
std::string create_failure_reason(const std::string& path);

// The system's reason ("Permission denied", "Read-only file system") why an
// existing file cannot be written, or "".
std::string write_failure_reason(const std::string& path);

enum class RefusedFile {
  kUnknown,  // unreadable, missing, or a database name
  kDamaged,  // begins as the record manager's files do: damaged since
  kForeign   // not a record manager file at all
};

// Tells, from its first bytes, what kind of file the record manager
// refused with status 30.
RefusedFile classify_refused_file(const std::string& path);

// The regular file at path, opened for reading in binary without waiting
// (a FIFO at the name does not hang the tool); null for anything else.
std::FILE* open_regular_file(const std::string& path);

// (The system's side: file_diagnosis_posix.cc, file_diagnosis_windows.cc.)

}  // namespace lkup_tool

#endif  // LKUP_TOOL_FILE_DIAGNOSIS_H
