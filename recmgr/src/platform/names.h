// names.h - file names as callers give them and as LMDB takes them.
#ifndef RECMGR_PLATFORM_NAMES_H
#define RECMGR_PLATFORM_NAMES_H

#include <string>

namespace recmgr {
namespace platform {

// The caller's name for a file as LMDB's open takes it.  POSIX: the same
// bytes.  Windows: the caller's bytes are in the process's ANSI code page
// (CP932 on a Japanese system) and LMDB's Windows build takes UTF-8, so
// the name goes through UTF-16; false when the bytes are not text of that
// code page (nothing is guessed).
bool LmdbName(const char* caller_name, std::string* out);

}  // namespace platform
}  // namespace recmgr

#endif  // RECMGR_PLATFORM_NAMES_H
