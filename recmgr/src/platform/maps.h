// maps.h - advice to the system about memory that LMDB mapped, and room
// for it.
#ifndef RECMGR_PLATFORM_MAPS_H
#define RECMGR_PLATFORM_MAPS_H

#include <cstddef>

namespace recmgr {
namespace platform {

// Gives read-ahead back to the whole mapping that holds p, one that was
// mapped without it (MDB_NORDAHEAD).  Windows: nothing (LMDB's Windows
// build maps with the system's own read-ahead).
void ReadAheadAgain(const void* p);

// Whether the process's address space has room for a map of bytes now
// (reserved and given back at once): LMDB gives up its old map before it
// makes a larger one, and has none if that fails.
bool AddressSpaceFor(size_t bytes);

}  // namespace platform
}  // namespace recmgr

#endif  // RECMGR_PLATFORM_MAPS_H
