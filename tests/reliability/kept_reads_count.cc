// The count comes from the record manager's own header, so that a change
// of it cannot leave these tests reading too few times to keep anything.
#include "kept_reads_count.h"

#include <vector>

#include "entry_records.h"
#include "lmdb/kept_reads.h"

namespace reliability {

unsigned ReadsNotKept() { return recmgr::KeptReads::kFirstReadsNotKept; }

bool PassTheReadsNotKept(PositionBlock* block, uint32_t id) {
  std::vector<unsigned char> data(READ_DATA_LENGTH);
  const std::string text = EntryText(id), kind = EntryKind(id);
  for (unsigned i = 0; i < ReadsNotKept(); ++i)
    if (LKUP_Find3_first(block, text.c_str(), kind.c_str(), data.data()) != LOOKUP_MATCH)
      return false;
  return true;
}

}  // namespace reliability
