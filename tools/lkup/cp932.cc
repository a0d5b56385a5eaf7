#include "cp932.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "cp932_codec.h"
#include "rm_protocol.h"

namespace lkup_tool {

std::size_t decode_utf8(std::string_view s, char32_t& code) {
  if (s.empty()) return 0;
  unsigned char b = s[0];
  std::size_t n;
  if (b < 0x80) {
    code = b;
    return 1;
  }
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    code = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    code = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    code = b & 0x07;
  } else
    return 0;
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    unsigned char c = s[i];
    if ((c & 0xC0) != 0x80) return 0;
    code = (code << 6) | (c & 0x3F);
  }
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kMin[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

namespace {

// The decoding table: for every single byte and every lead/trail pair, the
// code point that CP932 gives it, kept only when converting that code point
// back gives the same bytes (so text shown is text that loads back).  Where
// the codec calls into the system, each entry is asked of it the first
// time it is needed, not all at start-up (some 12,000 conversions, most of
// a one-shot lookup's time): a process shows few distinct characters.  An
// entry is 0 while unknown, else the code point plus one; threads that
// meet an unknown entry at once compute the same answer.  Where the codec
// answers from the program's tables, nothing is kept: each character
// written into this table's 257 KB would cost the page it falls on (two
// page faults, read and then written) for an answer that costs less.
class DecodeTable {
 public:
  char32_t single(unsigned char b) const {
    char in[1] = {static_cast<char>(b)};
    return lookup(single_[b], std::string_view(in, 1));
  }
  char32_t pair(unsigned char lead, unsigned char trail) const {
    if (trail < 0x40 || trail > 0xFC) return 0;
    char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
    return lookup(pair_[lead * 256 + trail], std::string_view(in, 2));
  }

 private:
  static char32_t lookup(std::atomic<uint32_t>& entry, std::string_view in) {
    if (kCodecAnswersFromTables) return decode(in);
    uint32_t known = entry.load(std::memory_order_relaxed);
    if (known == 0) {
      known = decode(in) + 1;
      entry.store(known, std::memory_order_relaxed);
    }
    return known - 1;
  }
  static char32_t decode(std::string_view bytes) {
    if (bytes.size() == 1 &&
        (bytes[0] == 0 || rm_is_sjis_lead_byte(static_cast<unsigned char>(bytes[0]))))
      return 0;
    std::string utf8;
    if (!decode_cp932(bytes, utf8)) return 0;
    char32_t code;
    if (decode_utf8(utf8, code) != utf8.size()) return 0;
    // Private-use code points show as nothing useful in a terminal.
    if (code >= 0xE000 && code <= 0xF8FF) return 0;
    std::string back;
    if (!utf8_to_cp932(utf8, back).empty() || back != bytes) return 0;
    return code;
  }
  mutable std::atomic<uint32_t> single_[256] = {};
  mutable std::atomic<uint32_t> pair_[256 * 256] = {};
};

// Zero-initialised with the program: no work at start-up.
DecodeTable g_table;

const DecodeTable& table() { return g_table; }

}  // namespace

void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// Every conversion through the system's converter, which also says what
// is wrong with text that does not convert.
std::string utf8_to_cp932_whole(std::string_view utf8, std::string& out) {
  std::size_t fault_at = 0;
  switch (encode_cp932(utf8, out, fault_at)) {
    case EncodeOutcome::kDone:
      return "";
    case EncodeOutcome::kUnavailable:
      return "this system cannot convert to CP932";
    case EncodeOutcome::kStopped:
      break;
  }
  char32_t code;
  if (decode_utf8(utf8.substr(fault_at), code) > 0) {
    char message[64];
    std::snprintf(message, sizeof message, "character U+%04X has no CP932 form",
                  static_cast<unsigned>(code));
    return message;
  }
  return "invalid UTF-8";
}

// The encoding table: for every code point below U+10000, its CP932 bytes,
// asked of the system's converter (one character at a time: CP932 keeps no
// state between characters) the first time a text has it.  An entry is 0
// while unknown, kNoForm where the converter gives no one- or two-byte
// form, 0x100 | the byte for one byte, else lead << 8 | trail (a lead byte
// is 0x81 or more).  As with the decoding table, threads that meet an
// unknown entry at once compute the same answer.  Where the codec answers
// from the program's tables, the answer comes from them and nothing is
// kept: each character kept here would cost the page of this 128 KB table
// it falls on (two page faults) for an answer two look-ups give again.
class EncodeTable {
 public:
  static constexpr uint16_t kNoForm = kNoCp932Form;
  uint16_t entry(char32_t code, std::string_view utf8) {
    const uint16_t from_tables = cp932_form_from_tables(code);
    if (from_tables != 0) return from_tables;
    std::atomic<uint16_t>& e = entries_[code];
    uint16_t known = e.load(std::memory_order_relaxed);
    if (known == 0) {
      known = encode(utf8);
      e.store(known, std::memory_order_relaxed);
    }
    return known;
  }

 private:
  static uint16_t encode(std::string_view utf8) {
    std::string bytes;
    if (!utf8_to_cp932_whole(utf8, bytes).empty() || bytes.empty() || bytes.size() > 2)
      return kNoForm;
    const unsigned b0 = static_cast<unsigned char>(bytes[0]);
    if (bytes.size() == 1) return static_cast<uint16_t>(0x100 | b0);
    if (b0 < 0x81 || b0 == 0xFF) return kNoForm;
    return static_cast<uint16_t>(b0 << 8 | static_cast<unsigned char>(bytes[1]));
  }
  std::atomic<uint16_t> entries_[0x10000] = {};
};

EncodeTable g_encode_table;

}  // namespace

// Each character through the table; text the table cannot take (a
// character without a form, beyond U+FFFF, or not UTF-8) goes through the
// converter whole, which tells the fault.
std::string utf8_to_cp932(std::string_view utf8, std::string& out) {
  // No character takes more bytes in CP932 than in UTF-8.
  const std::size_t start = out.size();
  out.resize(start + utf8.size());
  char* to = &out[start];
  const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const unsigned char* const end = p + utf8.size();
  while (p < end) {
    char32_t code;
    std::size_t n;
    const unsigned b = *p;
    if (b < 0x80) {
      code = b;
      n = 1;
    } else if ((b & 0xF0) == 0xE0 && end - p >= 3 && (p[1] & 0xC0) == 0x80 &&
               (p[2] & 0xC0) == 0x80) {
      // Three bytes, most of Japanese text: decoded here, checked as
      // decode_utf8 checks (no overlong form, no surrogate).
      code = (char32_t(b & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      if (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF)) break;
      n = 3;
    } else {
      n = decode_utf8(std::string_view(reinterpret_cast<const char*>(p), std::size_t(end - p)),
                      code);
      if (n == 0 || code >= 0x10000) break;
    }
    const uint16_t e =
        g_encode_table.entry(code, std::string_view(reinterpret_cast<const char*>(p), n));
    if (e == EncodeTable::kNoForm) break;
    if (e >> 8 != 1) *to++ = static_cast<char>(e >> 8);
    *to++ = static_cast<char>(e & 0xFF);
    p += n;
  }
  if (p == end) {
    out.resize(static_cast<std::size_t>(to - out.data()));
    return "";
  }
  out.resize(start);
  return utf8_to_cp932_whole(utf8, out);
}

Cp932Char cp932_char_at(std::string_view bytes) {
  if (bytes.empty()) return {0, 0};
  unsigned char b = bytes[0];
  if (rm_is_sjis_lead_byte(b)) {
    if (bytes.size() < 2) return {1, 0};
    char32_t code = table().pair(b, static_cast<unsigned char>(bytes[1]));
    return code != 0 ? Cp932Char{2, code} : Cp932Char{1, 0};
  }
  return {1, table().single(b)};
}

std::string cp932_to_utf8_lossless(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  while (!bytes.empty()) {
    unsigned char b = bytes[0];
    if (b < 0x80) {  // ASCII, controls included, passes as it is
      out += static_cast<char>(b);
      bytes.remove_prefix(1);
      continue;
    }
    Cp932Char c = cp932_char_at(bytes);
    if (c.code != 0) {
      append_utf8(c.code, out);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
    bytes.remove_prefix(c.length);
  }
  return out;
}

}  // namespace lkup_tool
