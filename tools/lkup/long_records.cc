/*
 * Walks an entry file along key 0, tallying the records longer than kReadableRecordBytes, and
 * words that tally as a warning.
 */
#include "long_records.h"

#include "entry_file.h"
#include "entry_record.h"
#include "rm_protocol.h"

namespace lkup_tool {

int find_long_records(const std::string& path, LongRecords& found) {
  EntryFile file(path);
  if (file.status() != 0) return file.status();
  std::string record;
  int status = file.read(RM_OP_GET_GREATER_OR_EQUAL, 0, "", record);
  for (; status == 0; status = file.read(RM_OP_GET_NEXT, 0, "", record)) {
    // A record of exactly kReadableRecordBytes still fits, so it is not counted.
    if (record.size() <= kReadableRecordBytes) continue;
    // The old count is zero only at the first long record, so later ones leave first_text alone;
    // found must therefore arrive fresh.
    if (found.count++ == 0) found.first_text = std::string(record_text(record));
    if (record.size() > found.longest) found.longest = record.size();
  }
  int close_status = file.close();
  // Running out of records is the normal way out; any other read status outranks the close status.
  if (status != RM_STATUS_END_OF_FILE) return status;
  return close_status;
}

std::string long_records_warning(const std::string& path, const LongRecords& found,
                                 TextMode mode) {
  if (found.count == 0) return "";
  return "lkup: " + path + ": warning: " + std::to_string(found.count) +
         (found.count == 1 ? " record is" : " records are") + " longer than the " +
         std::to_string(kReadableRecordBytes) + " bytes a lookup can read (the longest " +
         std::to_string(found.longest) + " bytes, the first \"" +
         escape_field(found.first_text, mode) +
         "\"): lkup find fails on them; lkup dump shows them\n";
}

}  // namespace lkup_tool
