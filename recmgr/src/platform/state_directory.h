// state_directory.h - a directory of this user's own for small notes that
// outlive a process (the page check's walk notes).
#ifndef RECMGR_PLATFORM_STATE_DIRECTORY_H
#define RECMGR_PLATFORM_STATE_DIRECTORY_H

#include <string>

namespace recmgr {
namespace platform {

// The directory, made on first use, that only this user may enter or
// write (POSIX: $RECMGR_RUNTIME_DIR, else $XDG_RUNTIME_DIR/recmgr, else
// /tmp/recmgr-UID, each only if owned by the user with mode 0700;
// Windows: %RECMGR_RUNTIME_DIR%, else %LOCALAPPDATA%\recmgr).  Names in
// it are joined with PathSeparator().  Empty when there is none to be had:
// the notes are then not kept, which costs time, never correctness.
const std::string& StateDirectory();
char PathSeparator();

}  // namespace platform
}  // namespace recmgr

#endif  // RECMGR_PLATFORM_STATE_DIRECTORY_H
