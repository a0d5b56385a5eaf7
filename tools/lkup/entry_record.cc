/*
 * Packs an entry's four fields into one record and cuts a record back into them at the same fixed
 * offsets, so both directions must change together. Prefix comparison walks the text from its
 * first byte, since only that tells which bytes are second halves of double-byte characters.
 */
#include "entry_record.h"

#include "cp932.h"
#include "rm_protocol.h"

namespace lkup_tool {
namespace {

std::string_view without_trailing_nuls(std::string_view s) {
  return s.substr(0, rm_trimmed_length(s.data(), s.size()));
}

std::string too_long(const char* field, std::size_t got, std::size_t most) {
  return std::string(field) + " is " + std::to_string(got) + " bytes in CP932; at most " +
         std::to_string(most) + " fit";
}

// Key 0's folding of the byte at position i of s, given whether it is the
// second byte of a double-byte character.
unsigned char folded(unsigned char b, bool trail) {
  return (!trail && b >= 'a' && b <= 'z') ? static_cast<unsigned char>(b - 'a' + 'A') : b;
}

}  // namespace

// Every check comes before the first write, so a refusal leaves record as it was.
std::string build_record(const EntryFields& f, std::string& record) {
  if (f.text.size() > kTextBytes) return too_long("the text", f.text.size(), kTextBytes);
  if (f.kind.size() != 1)
    return "the kind code must be one byte in CP932, not " + std::to_string(f.kind.size());
  if (f.rest.size() > kRestBytes)
    return too_long("the rest of the fixed part", f.rest.size(), kRestBytes);
  if (f.variable.size() > kMaxVariableBytes)
    return too_long("the variable part", f.variable.size(), kMaxVariableBytes);
  // The NUL fill supplies the padding; each replace below swaps equal numbers of bytes, so later
  // offsets hold.
  record.assign(kFixedBytes, '\0');
  record.replace(0, f.text.size(), f.text);
  record[kKindOffset] = f.kind[0];
  record.replace(kRestOffset, f.rest.size(), f.rest);
  record += f.variable;
  return "";
}

// A part of the record; empty where a short record has none.
std::string_view part(std::string_view record, std::size_t offset, std::size_t length) {
  // substr throws for an offset past the end but shortens an overlong length: a 205-byte record
  // gives bytes 202 to 204 as its rest.
  return offset < record.size() ? record.substr(offset, length) : std::string_view();
}

EntryFields split_record(std::string_view record) {
  EntryFields f;
  f.text = without_trailing_nuls(part(record, 0, kTextBytes));
  f.kind = part(record, kKindOffset, 1);
  f.rest = without_trailing_nuls(part(record, kRestOffset, kRestBytes));
  f.variable = part(record, kFixedBytes, std::string_view::npos);
  return f;
}

std::string_view record_text(std::string_view record) {
  std::string_view text = record.substr(0, kTextBytes);
  return text.substr(0, text.find('\0'));
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  bool trail = false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    unsigned char a = text[i], b = prefix[i];
    if (folded(a, trail) != folded(b, trail)) return false;
    // Tracking text alone serves both sides, as bytes that matched differ at most in ASCII case.
    // After lead byte 0x83, 0x61 is a second byte and does not match 0x41.
    trail = !trail && rm_is_sjis_lead_byte(a);
  }
  return true;
}

}  // namespace lkup_tool
