// Records that the lookups cannot read: longer than the 3925 bytes each
// lookup offers.  The record manager keeps them and dump shows them, so
// check warns of them rather than calling the file damaged.
#ifndef LKUP_TOOL_LONG_RECORDS_H
#define LKUP_TOOL_LONG_RECORDS_H

#include <cstddef>
#include <string>

#include "text_field.h"

namespace lkup_tool {

struct LongRecords {
  unsigned long long count = 0;
  std::size_t longest = 0;  // bytes
  std::string first_text;   // CP932 text of the first in key 0 order
};

// Reads every record of the file at path along key 0.  Returns 0 or the
// record manager's status.
int find_long_records(const std::string& path, LongRecords& found);

// The warning for check: "" when there are none.
std::string long_records_warning(const std::string& path, const LongRecords& found,
                                 TextMode mode);

}  // namespace lkup_tool

#endif  // LKUP_TOOL_LONG_RECORDS_H
