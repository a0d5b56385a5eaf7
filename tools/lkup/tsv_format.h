// The text format: one entry a line, UTF-8, tab-separated fields in their
// escaped form (text_field.h): text, kind code, rest of the fixed part, and
// an optional variable part.  Blank lines are skipped; a CR before the line
// feed and a UTF-8 byte-order mark at the start are ignored.
#ifndef LKUP_TOOL_TSV_FORMAT_H
#define LKUP_TOOL_TSV_FORMAT_H

#include <cstdio>
#include <string>
#include <string_view>

#include "entry_record.h"
#include "text_field.h"

namespace lkup_tool {

// Parses one line (without its line feed).  Returns "" or the reason.
std::string parse_tsv_line(std::string_view line, TextMode mode, EntryFields& fields);

// The line for a record (at least kFixedBytes long), ending in a line feed.
// The variable-part column is left out when that part is empty.
std::string format_tsv_line(std::string_view record, TextMode mode);

// Reads lines from a stream, counting them and the bytes read.
class LineReader {
 public:
  explicit LineReader(std::FILE* in) : in_(in) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next non-blank line, without its line end; false at the end of the
  // input or on a read error (then failed() is true).
  bool next(std::string_view& line);
  bool failed() const { return std::ferror(in_) != 0; }
  long line_number() const { return line_number_; }
  unsigned long long bytes_read() const { return bytes_read_; }

 private:
  std::FILE* in_;
  char* buffer_ = nullptr;
  std::size_t capacity_ = 0;
  long line_number_ = 0;
  unsigned long long bytes_read_ = 0;
};

}  // namespace lkup_tool

#endif  // LKUP_TOOL_TSV_FORMAT_H
