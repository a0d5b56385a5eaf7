#include "export_format.h"

#include "entry_record.h"
#include "tsv_format.h"

namespace lkup_tool {

int ExportReader::get() {
  int c = std::getc(in_);
  if (c != EOF) ++bytes_read_;
  return c;
}

// A record that does not begin with a length may be a line of another
// format: c, its first byte that is no digit (the record's first byte, or
// not), and the rest of its line (read up to a bound; the input is refused
// anyway) tell.
std::string ExportReader::other_format_hint(int c, bool first_byte) {
  bool json = first_byte && c == '{';
  bool tab = c == '\t';
  for (int n = 0; c != EOF && c != '\n' && n < 65536; ++n) {
    c = get();
    tab = tab || c == '\t';
  }
  if (json) return std::string(" (") + kJsonLinesHint + ")";
  if (tab) return " (this looks like the text format: leave out --format export)";
  return "";
}

ExportReader::Result ExportReader::next(std::string& record, std::string& why) {
  int c = get();
  if (c == EOF) {
    if (std::ferror(in_)) {
      why = "read error";
      return kBad;
    }
    return kEnd;
  }
  ++record_number_;
  if (c == 0x1A) {  // the end-of-file mark ends the data
    if (get() != EOF) {
      why = "data after the end-of-file mark (Ctrl-Z)";
      return kBad;
    }
    return kEnd;
  }
  std::size_t length = 0;
  int digits = 0;
  for (; c >= '0' && c <= '9'; c = get()) {
    if (++digits > 5) {
      why = "bad length: more than five digits";
      return kBad;
    }
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  if (digits == 0 || c != ',') {
    why = "bad length: expected decimal digits and a comma" + other_format_hint(c, digits == 0);
    return kBad;
  }
  if (length < kFixedBytes || length > kMaxRecordBytes) {
    why = "bad length: " + std::to_string(length) + " (a record has " +
          std::to_string(kFixedBytes) + " to " + std::to_string(kMaxRecordBytes) + " bytes)";
    return kBad;
  }
  record.resize(length);
  std::size_t got = std::fread(&record[0], 1, length, in_);
  bytes_read_ += got;
  if (got != length) {
    why = "the record ends after " + std::to_string(got) + " of its " + std::to_string(length) +
          " bytes";
    return kBad;
  }
  if (get() != '\r' || get() != '\n') {
    why = "the record is not followed by CR LF (is its length right?)";
    return kBad;
  }
  return kRecord;
}

std::string format_export_record(std::string_view record) {
  std::string out = std::to_string(record.size()) + ",";
  out.append(record.data(), record.size());
  out += "\r\n";
  return out;
}

}  // namespace lkup_tool
