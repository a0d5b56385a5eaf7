// One JSON object per record and per line (JSON Lines), for scripts:
//   {"text":"…","kind":"N","rest":"…","variable":"…","variable_base64":"…"}
// Every field is UTF-8 text (a byte that is no CP932 character shows as
// U+FFFD); variable_base64 keeps the variable part's exact bytes.
#ifndef LKUP_TOOL_JSON_OUTPUT_H
#define LKUP_TOOL_JSON_OUTPUT_H

#include <string>
#include <string_view>

namespace lkup_tool {

// A JSON string literal, quotes included; bytes that are no UTF-8 (in a
// file name, say) show as U+FFFD.
std::string json_string(std::string_view utf8);

std::string base64(std::string_view bytes);

// The record's object and a line feed.
std::string json_record_line(std::string_view record);

}  // namespace lkup_tool

#endif  // LKUP_TOOL_JSON_OUTPUT_H
