// The escaped text form of a record's fields, shared by the text input and
// output formats: a field is UTF-8 text (or CP932 bytes under --raw) in
// which \t, \n, \r, \\ and \xHH stand for a tab, line feed, carriage
// return, backslash and one raw byte.  Every byte string has such a form,
// so every record survives a dump and a load.  Under --raw a CP932 lead
// byte and the byte after it are one character, written as they are: the
// second byte of ソ or 表 is 0x5C, a backslash, but never an escape.
#ifndef LKUP_TOOL_TEXT_FIELD_H
#define LKUP_TOOL_TEXT_FIELD_H

#include <string>
#include <string_view>

namespace lkup_tool {

enum class TextMode {
  kUtf8,  // fields are UTF-8; converted to and from CP932
  kRaw    // fields are the file's CP932 bytes, unconverted
};

// Turns an escaped field into the record's bytes, appended to out.
// Returns "" or why the field cannot be loaded.
std::string unescape_field(std::string_view field, TextMode mode, std::string& out);

// The escaped form of bytes: characters shown as text, the rest escaped
// (a byte that is no CP932 character, a NUL, a control character).
std::string escape_field(std::string_view bytes, TextMode mode);

// The bytes as readable UTF-8 for JSON: a NUL stays a NUL (JSON writes it as
// \u0000) and a byte that is no CP932 character becomes U+FFFD.
std::string bytes_to_json_text(std::string_view bytes);

}  // namespace lkup_tool

#endif  // LKUP_TOOL_TEXT_FIELD_H
