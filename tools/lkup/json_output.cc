/*
 * Turns a record into one line of JSON: the record is split into fields, each field's bytes are
 * converted to UTF-8, and the result is quoted and escaped. The variable part is also encoded from
 * its raw bytes, not from the converted text, which may have lost some.
 */
#include "json_output.h"

#include <cstdio>

#include "cp932.h"
#include "entry_record.h"
#include "text_field.h"

namespace lkup_tool {

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (std::size_t at = 0; at < s.size();) {
    const unsigned char c = s[at];
    if (c >= 0x80) {
      // JSON is UTF-8: a byte that is none (a file name's, say) shows as
      // U+FFFD, so that every parser takes the line.
      char32_t code;
      const std::size_t n = decode_utf8(s.substr(at), code);
      // Zero means no character could be decoded here. Skipping a single byte lets decoding resume
      // at the next, so a good character after a stray byte is kept.
      if (n == 0) {
        append_utf8(0xFFFD, out);
        ++at;
      } else {
        out.append(s.substr(at, n));
        at += n;
      }
      continue;
    }
    ++at;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char hex[7];
          std::snprintf(hex, sizeof hex, "\\u%04x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string base64(std::string_view bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each group of three bytes, a partial one included: 4 bytes give (4 + 2) /
  // 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t left = bytes.size() - i;
  // Missing bits count as zero and '=' fills the group to four: the lone byte 'M' (0x4D) gives
  // indexes 19 and 16, so "TQ==".
  if (left > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string json_record_line(std::string_view record) {
  EntryFields f = split_record(record);
  // json_string escapes line feeds within fields, so the only raw one ends the line.
  std::string line = "{\"text\":" + json_string(bytes_to_json_text(f.text));
  line += ",\"kind\":" + json_string(bytes_to_json_text(f.kind));
  line += ",\"rest\":" + json_string(bytes_to_json_text(f.rest));
  line += ",\"variable\":" + json_string(bytes_to_json_text(f.variable));
  line += ",\"variable_base64\":\"" + base64(f.variable) + "\"}\n";
  return line;
}

}  // namespace lkup_tool
