// One JSON object per record, for scripts:
//   {"text":"…","kind":"N","rest":"…","variable":"<base64>"}
// Text fields are UTF-8 (a byte that is no CP932 character shows as U+FFFD);
// the variable part is base64 of its bytes.
#ifndef LKUP_TOOL_JSON_OUTPUT_H
#define LKUP_TOOL_JSON_OUTPUT_H

#include <string>
#include <string_view>

namespace lkup_tool {

// A JSON string literal, quotes included.
std::string json_string(std::string_view utf8);

std::string base64(std::string_view bytes);

// The record's object and a line feed.
std::string json_record_line(std::string_view record);

}  // namespace lkup_tool

#endif  // LKUP_TOOL_JSON_OUTPUT_H
