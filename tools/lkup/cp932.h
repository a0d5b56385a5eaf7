// Conversion between UTF-8 text and the entry file's CP932 bytes, through
// the system's converter (cp932_codec.h).  CP932 (the Windows code page) rather than plain Shift-JIS,
// because the files' texts come from Windows applications.
#ifndef LKUP_TOOL_CP932_H
#define LKUP_TOOL_CP932_H

#include <cstddef>
#include <string>
#include <string_view>

namespace lkup_tool {

// Appends the CP932 form of utf8 to out.  Returns "" on success, or why the
// text could not be converted ("character U+20BB7 has no CP932 form",
// "invalid UTF-8"); out then holds the bytes converted before the fault.
std::string utf8_to_cp932(std::string_view utf8, std::string& out);

// What to do with text that is not UTF-8, said after "invalid UTF-8".
constexpr const char* kNotUtf8Hint =
    "CP932 text? give --raw, or convert it with iconv -f CP932 -t UTF-8";

// The character that starts at bytes[0], as CP932 decodes it.
struct Cp932Char {
  std::size_t length;  // 1 or 2 bytes; 1 when the byte starts no character
  char32_t code;       // its Unicode code point, or 0 when there is none
};

// Decodes one character.  A code of 0 means the byte is no CP932 character
// (or is NUL) or would not come back the same through utf8_to_cp932, so it
// cannot be shown as text without losing it.
Cp932Char cp932_char_at(std::string_view bytes);

// Decodes the UTF-8 character at the start of s: its length, with code
// set, or 0 when the bytes are no UTF-8 (overlong, a surrogate, cut short).
std::size_t decode_utf8(std::string_view s, char32_t& code);

// Appends the UTF-8 form of a code point.
void append_utf8(char32_t code, std::string& out);

// Shows CP932 bytes as UTF-8 text: every character converted, every byte
// that is no character written as \xHH.  Line feeds and other control
// characters pass unchanged.  For the library's own lines.
std::string cp932_to_utf8_lossless(std::string_view bytes);

}  // namespace lkup_tool

#endif  // LKUP_TOOL_CP932_H
