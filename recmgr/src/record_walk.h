// record_walk.h - every record of a file with its index keys, for copies
// between stores (a local file into postgresql:, and back).
#ifndef RECMGR_RECORD_WALK_H
#define RECMGR_RECORD_WALK_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "storage.h"

namespace recmgr {

// Receives one record: its id, its bytes as stored, and one index key per
// key of the file (each the key's full length).  A status other than 0
// stops the walk with it.
using RecordWithKeysVisit =
    std::function<Status(RecordId id, const uint8_t* stored, size_t stored_length,
                         const uint8_t* const* index_keys)>;

// Hands visit every record of source in id order, all from one snapshot
// (a snapshot cursor), each decoded only to build its index keys.
// Returns 0 at the end, 2 for a record that does not decode, or the
// status of a read or of visit.
Status ForEachRecordWithKeys(StorageFile& source, const RecordWithKeysVisit& visit);

}  // namespace recmgr

#endif  // RECMGR_RECORD_WALK_H
