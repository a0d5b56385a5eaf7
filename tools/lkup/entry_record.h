// An entry record and its four fields, as the tool's formats show them:
// the text (bytes 0-200), the kind code (byte 201), the rest of the fixed
// part (bytes 202-214) and the variable part (byte 215 onward).  Text and
// rest are padded with NULs in the record and shown without trailing NULs,
// so splitting a record and building it again gives the same bytes.
#ifndef LKUP_TOOL_ENTRY_RECORD_H
#define LKUP_TOOL_ENTRY_RECORD_H

#include <cstddef>
#include <string>
#include <string_view>

namespace lkup_tool {

constexpr std::size_t kTextBytes = 201;
constexpr std::size_t kKindOffset = 201;
constexpr std::size_t kRestOffset = 202;
constexpr std::size_t kRestBytes = 13;
constexpr std::size_t kFixedBytes = 215;
// The record manager keeps variable-length records of up to 65535 bytes,
// and dump and load take them all.  The lookups offer 3925 bytes for a
// record (READ_DATA_LENGTH): a longer one is stored, but no lookup reads it.
constexpr std::size_t kMaxRecordBytes = 65535;
constexpr std::size_t kMaxVariableBytes = kMaxRecordBytes - kFixedBytes;
constexpr std::size_t kReadableRecordBytes = 3925;

struct EntryFields {
  std::string text;      // CP932 bytes
  std::string kind;      // one byte once valid
  std::string rest;      // up to 13 bytes
  std::string variable;  // up to 65320 bytes
};

// Builds the record; returns "" or why the fields do not fit.
std::string build_record(const EntryFields& fields, std::string& record);

// Splits a record; a record shorter than kFixedBytes gives what it holds.
EntryFields split_record(std::string_view record);

// The record's text: bytes 0-200 up to the first NUL.
std::string_view record_text(std::string_view record);

// True when text begins with prefix under key 0's comparison: ASCII letters
// without regard to case, except the second byte of a CP932 double-byte
// character, which is never folded.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

}  // namespace lkup_tool

#endif  // LKUP_TOOL_ENTRY_RECORD_H
