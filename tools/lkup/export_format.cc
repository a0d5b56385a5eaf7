#include "export_format.h"

#include "entry_record.h"

namespace lkup_tool {

int ExportReader::get() {
  int c = std::getc(in_);
  if (c != EOF) ++bytes_read_;
  return c;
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
    why = "bad length: expected decimal digits and a comma";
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
