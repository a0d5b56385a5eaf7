// failure.h - the reason behind a failed call, where a library below
// recmgr gave one (libpq's message when a server cannot be reached), kept
// per thread for recmgr_last_failure().  Each call starts with none.
#ifndef RECMGR_FAILURE_H
#define RECMGR_FAILURE_H

#include <string>

namespace recmgr {

void ClearFailure();
// Keeps reason, on one line, unless the call already has one.
void NoteFailure(const char* reason);
const std::string& LastFailure();

}  // namespace recmgr

#endif  // RECMGR_FAILURE_H
