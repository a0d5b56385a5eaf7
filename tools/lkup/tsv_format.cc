#include "tsv_format.h"

#include <cstdlib>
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
           (looks_like_export_record(line)
                ? " (this looks like the export format: give --format export)"
                : "");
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

LineReader::~LineReader() { std::free(buffer_); }

bool LineReader::next(std::string_view& line) {
  for (;;) {
    ssize_t n = getline(&buffer_, &capacity_, in_);
    if (n < 0) return false;
    bytes_read_ += static_cast<unsigned long long>(n);
    ++line_number_;
    std::string_view s(buffer_, static_cast<std::size_t>(n));
    if (line_number_ == 1 && s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    if (s.empty()) continue;
    line = s;
    return true;
  }
}

}  // namespace lkup_tool
