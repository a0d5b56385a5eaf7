#include "tsv_format.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cp932.h"

namespace lkup_tool {
namespace {

// A line that begins as an exported record does: a length, then a comma.
bool looks_like_export_record(std::string_view line) {
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  return digits > 0 && digits <= 5 && digits < line.size() && line[digits] == ',';
}

// What a line of one field may be instead of a line of the text format.
std::string other_format_hint(std::string_view line) {
  if (looks_like_export_record(line))
    return " (this looks like the export format: give --format export)";
  if (line.size() >= 2 && line.front() == '{' && line.back() == '}')
    return std::string(" (") + kJsonLinesHint + ")";
  return "";
}

}  // namespace

std::string parse_tsv_line(std::string_view line, TextMode mode, EntryFields& fields) {
  std::vector<std::string_view> columns;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = line.find('\t', start);
    columns.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (columns.size() < 3)
    return "missing field: expected text, kind code and rest separated by tabs, found " +
           std::to_string(columns.size()) + (columns.size() == 1 ? " field" : " fields") +
           other_format_hint(line);
  if (columns.size() > 4)
    return "too many fields: " + std::to_string(columns.size()) +
           " (text, kind code, rest and variable part at most)";
  static const char* const kNames[] = {"text", "kind code", "rest", "variable part"};
  std::string* targets[] = {&fields.text, &fields.kind, &fields.rest, &fields.variable};
  for (std::size_t i = 0; i < 4; ++i) {
    targets[i]->clear();
    if (i >= columns.size()) continue;
    std::string why = unescape_field(columns[i], mode, *targets[i]);
    if (why == "invalid UTF-8") why += std::string(" (") + kNotUtf8Hint + ")";
    if (!why.empty()) return std::string(kNames[i]) + ": " + why;
  }
  return "";
}

std::string format_tsv_line(std::string_view record, TextMode mode) {
  EntryFields f = split_record(record);
  std::string line = escape_field(f.text, mode);
  line += '\t';
  line += escape_field(f.kind, mode);
  line += '\t';
  line += escape_field(f.rest, mode);
  if (!f.variable.empty()) {
    line += '\t';
    line += escape_field(f.variable, mode);
  }
  line += '\n';
  return line;
}

// Moves what is left to the front and reads more after it; false once
// nothing more can come (the end, or a read error).  One read(2), not
// fread: a line typed or piped is handed out as soon as it has come.
bool LineReader::fill() {
  if (at_end_ || failed_) return false;
  std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
  ssize_t n;
  do {
    // An interrupt puts /dev/null under the input (signals.h): tried
    // again, the read ends at once.
    n = ::read(fileno(in_), buffer_.data() + end_, buffer_.size() - end_);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    failed_ = n < 0;
    at_end_ = !failed_;
    return false;
  }
  end_ += static_cast<std::size_t>(n);
  return true;
}

LineReader::Result LineReader::next(std::string_view& line) {
  for (;;) {
    const char* feed = nullptr;
    std::size_t searched = 0;
    for (;;) {
      feed = static_cast<const char*>(
          std::memchr(buffer_.data() + start_ + searched, '\n', end_ - start_ - searched));
      if (feed != nullptr) break;
      searched = end_ - start_;
      if (searched > kMaxLineBytes) {
        ++line_number_;
        bytes_read_ += searched;
        return kTooLong;
      }
      if (!fill()) break;
    }
    if (feed == nullptr && failed_) return kFailed;
    std::size_t n = feed != nullptr ? static_cast<std::size_t>(feed - (buffer_.data() + start_)) + 1
                                    : end_ - start_;
    if (n == 0) return kEnd;
    if (n > kMaxLineBytes + 1) {  // the line feed may come just after the bound
      ++line_number_;
      bytes_read_ += n;
      return kTooLong;
    }
    std::string_view s(buffer_.data() + start_, n);
    start_ += n;
    bytes_read_ += n;
    ++line_number_;
    if (line_number_ == 1 && s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    if (s.empty()) continue;
    line = s;
    return kLine;
  }
}

}  // namespace lkup_tool
