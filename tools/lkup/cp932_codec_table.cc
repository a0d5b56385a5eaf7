// cp932_codec.h through tables of glibc's iconv answers, asked of it at
// build time (cp932_table_gen.cc): the same conversions, without opening
// iconv's CP932 module at run time.
#include <cstdint>

#include "cp932.h"
#include "cp932_codec.h"

namespace lkup_tool {
namespace {

#include "cp932_tables.inc"

// The CP932 form of code, kNoForm or kDropped as the tables say.
uint16_t form_of(char32_t code) {
  if (code < 0x10000) return kEncodeBlocks[kEncodeBlock[code >> 8] * 256 + (code & 0xFF)];
  for (std::size_t i = 0; kDroppedRanges[i] <= code; i += 2)
    if (code <= kDroppedRanges[i + 1]) return kDropped;
  return kNoForm;
}

}  // namespace

const bool kCodecAnswersFromTables = true;

EncodeOutcome encode_cp932(std::string_view utf8, std::string& out, std::size_t& fault_at) {
  std::size_t at = 0;
  while (at < utf8.size()) {
    char32_t code;
    const std::size_t n = decode_utf8(utf8.substr(at), code);
    const uint16_t form = n == 0 ? kNoForm : form_of(code);
    if (form == kNoForm) {
      fault_at = at;
      return EncodeOutcome::kStopped;
    }
    if (form != kDropped) {
      if (form > 0xFF) out += static_cast<char>(form >> 8);
      out += static_cast<char>(form & 0xFF);
    }
    at += n;
  }
  return EncodeOutcome::kDone;
}

uint16_t cp932_form_from_tables(char32_t code) {
  const uint16_t form = form_of(code);
  if (form == kNoForm || form == kDropped) return kNoCp932Form;
  return form <= 0xFF ? static_cast<uint16_t>(0x100 | form) : form;  // a lead byte is 0x81 or more
}

bool decode_cp932(std::string_view bytes, std::string& utf8) {
  std::string decoded;
  for (std::size_t at = 0; at < bytes.size();) {
    const unsigned char b = static_cast<unsigned char>(bytes[at]);
    uint16_t code = kSingle[b];
    if (code == kLeadByte) {
      if (at + 1 == bytes.size()) return false;
      code = kPairs[(kLeadRow[b] - 1) * 256 + static_cast<unsigned char>(bytes[at + 1])];
      ++at;
    }
    if (code == kNoChar) return false;
    append_utf8(code, decoded);
    ++at;
  }
  utf8 += decoded;
  return true;
}

}  // namespace lkup_tool
