// How many reads a process makes before its reads are kept between calls
// (recmgr's KeptReads), for the tests that need kept reads and a reaper.
#ifndef RELIABILITY_KEPT_READS_COUNT_H
#define RELIABILITY_KEPT_READS_COUNT_H

#include <cstdint>

#include "lkup.h"

namespace reliability {

// The process's reads given back before any is kept.
unsigned ReadsNotKept();

// Makes the process's first reads (ReadsNotKept() lookups of id's text)
// through block, whose file holds id, so that the next read is kept.
// False if one did not find it.
bool PassTheReadsNotKept(PositionBlock* block, uint32_t id = 1);

}  // namespace reliability

#endif  // RELIABILITY_KEPT_READS_COUNT_H
