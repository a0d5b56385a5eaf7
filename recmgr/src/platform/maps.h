// maps.h - advice to the system about memory that LMDB mapped.
#ifndef RECMGR_PLATFORM_MAPS_H
#define RECMGR_PLATFORM_MAPS_H

namespace recmgr {
namespace platform {

// Gives read-ahead back to the whole mapping that holds p, one that was
// mapped without it (MDB_NORDAHEAD).  Windows: nothing (LMDB's Windows
// build maps with the system's own read-ahead).
void ReadAheadAgain(const void* p);

}  // namespace platform
}  // namespace recmgr

#endif  // RECMGR_PLATFORM_MAPS_H
