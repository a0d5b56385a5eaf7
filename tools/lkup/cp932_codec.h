// The code page conversion beneath cp932.h, from the system: glibc's
// iconv, asked at build time (cp932_codec_table.cc), or Windows' own code
// page 932 tables (cp932_codec_windows.cc); the build compiles one.
#ifndef LKUP_TOOL_CP932_CODEC_H
#define LKUP_TOOL_CP932_CODEC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lkup_tool {

enum class EncodeOutcome {
  kDone,
  kStopped,     // at a character with no CP932 form, or at bytes that are no UTF-8
  kUnavailable  // the system cannot convert to CP932 at all
};

// Appends the CP932 form of utf8 to out.  kStopped leaves in out the bytes
// converted before the fault and sets fault_at to its offset in utf8.
EncodeOutcome encode_cp932(std::string_view utf8, std::string& out, std::size_t& fault_at);

// The UTF-8 form of the one CP932 character that is bytes (one or two
// bytes), appended to utf8; false when the bytes are no character.
bool decode_cp932(std::string_view bytes, std::string& utf8);

// One code point below U+10000 as encode_cp932 gives it alone, straight from
// the program's tables: 0x100 | the byte, lead byte << 8 | trail byte, or
// kNoCp932Form where it gives no one- or two-byte form (none, or nothing
// written); 0 where the codec has no tables (it calls the system).
constexpr uint16_t kNoCp932Form = 0xFFFF;
uint16_t cp932_form_from_tables(char32_t code);

// Whether the three above answer from tables in the program, cheaply enough
// to be asked again for every character shown; false when each answer is a
// call into the system, worth keeping once asked.
extern const bool kCodecAnswersFromTables;

}  // namespace lkup_tool

#endif  // LKUP_TOOL_CP932_CODEC_H
