// The text format: one entry a line, UTF-8, tab-separated fields in their
// escaped form (text_field.h): text, kind code, rest of the fixed part, and
// an optional variable part.  Blank lines are skipped; a CR before the line
// feed and a UTF-8 byte-order mark at the start are ignored.
#ifndef LKUP_TOOL_TSV_FORMAT_H
#define LKUP_TOOL_TSV_FORMAT_H

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "entry_record.h"
#include "text_field.h"

namespace lkup_tool {

// Said of input that looks like what find --json and dump --json write.
constexpr const char* kJsonLinesHint =
    "this looks like JSON Lines, which load does not read: dump in the text or export format";

// Parses one line (without its line feed).  Returns "" or the reason.
std::string parse_tsv_line(std::string_view line, TextMode mode, EntryFields& fields);

// The line for a record (at least kFixedBytes long), ending in a line feed.
// The variable-part column is left out when that part is empty.
std::string format_tsv_line(std::string_view record, TextMode mode);

// The longest line that can hold a loadable entry: every byte of the
// longest record written as \xHH (no escape takes more per byte), three
// tabs, a CR and a byte-order mark, rounded up.
constexpr std::size_t kMaxLineBytes = 4 * kMaxRecordBytes + 16;

// Reads lines from a stream, counting them and the bytes read.  A line is
// never held longer than kMaxLineBytes: a longer one is refused once it
// passes the bound, so memory stays bounded whatever the input.
class LineReader {
 public:
  explicit LineReader(std::FILE* in) : in_(in), buffer_(kMaxLineBytes + 2 + 65536) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  enum Result { kLine, kEnd, kFailed, kTooLong };
  // The next non-blank line, without its line end.  kFailed: a read error;
  // kTooLong: line line_number() passed kMaxLineBytes (it is not read on).
  Result next(std::string_view& line);
  long line_number() const { return line_number_; }
  unsigned long long bytes_read() const { return bytes_read_; }

 private:
  bool fill();
  std::FILE* in_;
  // Read ahead from in_: [start_, end_) not yet handed out.  The size
  // holds the longest line, its line feed and one byte more.
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
  bool failed_ = false;
  long line_number_ = 0;
  unsigned long long bytes_read_ = 0;
};

}  // namespace lkup_tool

#endif  // LKUP_TOOL_TSV_FORMAT_H
