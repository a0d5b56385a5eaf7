// process.h - the process and its threads: identity, fork, thread exit,
// and which boot of the machine this is.
#ifndef RECMGR_PLATFORM_PROCESS_H
#define RECMGR_PLATFORM_PROCESS_H

#include <cstdint>
#include <string>

namespace recmgr {
namespace platform {

// The calling process's id.  After fork the child's differs from its
// parent's, which is how objects made before a fork know to leave their
// parent's resources alone.
uint64_t ProcessId();

// Whether the process pid may still run (a process of another user
// counts as running).
bool ProcessAlive(uint64_t pid);

// Handlers run around fork (pthread_atfork).  Windows has no fork: there
// they are never called.
void AtFork(void (*prepare)(), void (*parent)(), void (*child)());

// Calls fn(arg) once, on the calling thread, when that thread ends (also
// the main thread at exit where the system runs thread-exit handlers
// there).  For cleanup of what only that thread may release.
void AtThreadExit(void (*fn)(void*), void* arg);

// Keeps this library in the process until it ends: called before the
// library starts a thread of its own, which would run on in unmapped code
// if the program unloaded the library (dlclose, FreeLibrary) meanwhile.
void KeepLibraryLoaded();

// Names this boot of the machine: the same for every process until it
// restarts, then another.  Empty when the system does not tell.
const std::string& BootIdentity();

}  // namespace platform
}  // namespace recmgr

#endif  // RECMGR_PLATFORM_PROCESS_H
