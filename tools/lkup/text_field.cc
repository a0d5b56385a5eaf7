#include "text_field.h"

#include <cstdio>

#include "cp932.h"
#include "rm_protocol.h"

namespace lkup_tool {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_hex_escape(unsigned char b, std::string& out) {
  char hex[5];
  std::snprintf(hex, sizeof hex, "\\x%02X", b);
  out += hex;
}

// Appends an ASCII byte in its escaped form.
void append_ascii(unsigned char b, std::string& out) {
  switch (b) {
    case '\\':
      out += "\\\\";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      break;
  }
  if (b < 0x20 || b == 0x7F)
    append_hex_escape(b, out);
  else
    out += static_cast<char>(b);
}

// True when bytes start with a CP932 lead byte and a byte that can follow
// it: one character, whose second byte may be a backslash (ソ is 0x83 0x5C)
// and so is never the start of an escape.
bool starts_double_byte(std::string_view bytes) {
  if (bytes.size() < 2 || !rm_is_sjis_lead_byte(static_cast<unsigned char>(bytes[0]))) return false;
  unsigned char trail = bytes[1];
  return trail >= 0x40 && trail <= 0xFC && trail != 0x7F;
}

}  // namespace

std::string unescape_field(std::string_view field, TextMode mode, std::string& out) {
  std::size_t run_start = 0;  // start of the literal text not yet converted
  auto flush_run = [&](std::size_t end) -> std::string {
    std::string_view run = field.substr(run_start, end - run_start);
    if (mode == TextMode::kRaw) {
      out.append(run);
      return "";
    }
    return utf8_to_cp932(run, out);
  };
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (mode != TextMode::kRaw) {
      // In UTF-8 no byte of a character is a backslash: on to the next one.
      i = field.find('\\', i);
      if (i == std::string_view::npos) break;
    } else if (starts_double_byte(field.substr(i))) {
      ++i;  // the trail byte is part of the text, even a backslash
      continue;
    }
    if (field[i] != '\\') continue;
    std::string why = flush_run(i);
    if (!why.empty()) return why;
    if (i + 1 >= field.size()) return "a backslash ends the field (write \\\\ for one)";
    char c = field[i + 1];
    std::size_t length = 2;
    switch (c) {
      case '\\':
        out += '\\';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'x': {
        int high = i + 2 < field.size() ? hex_value(field[i + 2]) : -1;
        int low = i + 3 < field.size() ? hex_value(field[i + 3]) : -1;
        if (high < 0 || low < 0) return "\\x needs two hexadecimal digits";
        out += static_cast<char>(high * 16 + low);
        length = 4;
        break;
      }
      default:
        return std::string("unknown escape \\") + c;
    }
    i += length - 1;
    run_start = i + 1;
  }
  return flush_run(field.size());
}

std::string escape_field(std::string_view bytes, TextMode mode) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  while (!bytes.empty()) {
    unsigned char b = bytes[0];
    if (b < 0x80) {
      append_ascii(b, out);
      bytes.remove_prefix(1);
    } else if (mode == TextMode::kRaw) {
      if (starts_double_byte(bytes)) {
        out.append(bytes.substr(0, 2));
        bytes.remove_prefix(2);
        continue;
      }
      // A lead byte without its trail is escaped: written as it is, it
      // would take the next byte (a backslash that starts an escape) as
      // its trail when loaded.
      if (rm_is_sjis_lead_byte(b))
        append_hex_escape(b, out);
      else
        out += static_cast<char>(b);
      bytes.remove_prefix(1);
    } else {
      Cp932Char c = cp932_char_at(bytes);
      if (c.code != 0)
        append_utf8(c.code, out);
      else
        append_hex_escape(b, out);
      bytes.remove_prefix(c.length);
    }
  }
  return out;
}

std::string bytes_to_json_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  while (!bytes.empty()) {
    unsigned char b = bytes[0];
    if (b < 0x80) {
      out += static_cast<char>(b);
      bytes.remove_prefix(1);
      continue;
    }
    Cp932Char c = cp932_char_at(bytes);
    append_utf8(c.code != 0 ? c.code : 0xFFFD, out);
    bytes.remove_prefix(c.length);
  }
  return out;
}

}  // namespace lkup_tool
