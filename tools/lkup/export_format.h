// The record manager's sequential export format: each record as its length
// in ASCII decimal, a comma, the record's bytes, then CR LF; the data may
// end with one Ctrl-Z byte.
#ifndef LKUP_TOOL_EXPORT_FORMAT_H
#define LKUP_TOOL_EXPORT_FORMAT_H

#include <cstdio>
#include <string>
#include <string_view>

namespace lkup_tool {

class ExportReader {
 public:
  explicit ExportReader(std::FILE* in) : in_(in) {}

  enum Result { kRecord, kEnd, kBad };
  // Reads the next record.  kBad sets why; a read error is kBad too.
  Result next(std::string& record, std::string& why);
  // Numbered from 1, like the lines of a text file.
  long record_number() const { return record_number_; }
  unsigned long long bytes_read() const { return bytes_read_; }

 private:
  int get();
  std::string other_format_hint(int c, bool first_byte);
  std::FILE* in_;
  long record_number_ = 0;
  unsigned long long bytes_read_ = 0;
};

// One record in the export format.
std::string format_export_record(std::string_view record);

}  // namespace lkup_tool

#endif  // LKUP_TOOL_EXPORT_FORMAT_H
