// Writes the CP932 tables that cp932_codec_table.cc converts with: every
// answer that the tool would otherwise ask of glibc's iconv at run time,
// asked of it once at build time (opening iconv's CP932 module costs a
// one-shot lookup more than its lookup does).
//
//   lkup_cp932_table_gen OUTPUT
//
// The tables hold, in the same words as iconv's answers:
// - kSingle: per byte, its code point; kLeadByte when iconv waits for a
//   second byte (the byte alone is incomplete); kNoChar when iconv refuses it;
// - kLeadRow / kPairs: per lead byte its row of 256 in kPairs, plus one (0
//   for other bytes), and per second byte the code point, or kNoChar;
// - kEncodeBlock / kEncodeBlocks: per code point below U+10000, in blocks of
//   256 (block 0 has no forms), its CP932 form: the byte (below 0x100), the
//   lead byte << 8 | the second, kDropped when iconv takes it and writes
//   nothing, or kNoForm;
// - kDroppedRanges: the code points beyond U+FFFF that iconv takes and
//   writes nothing for (it has no other form for them).
// It fails, writing nothing, when iconv answers anything the tables cannot
// say (more than one character for one, a form of more than two bytes, a
// code point beyond U+FFFF with a form).
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kNoChar = 0xFFFF;
constexpr uint16_t kLeadByte = 0xFFFE;
constexpr uint16_t kNoForm = 0xFFFF;
constexpr uint16_t kDropped = 0xFFFE;  // iconv takes it and writes nothing

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "lkup_cp932_table_gen: %s\n", why.c_str());
  std::exit(1);
}

class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1))
      fail(std::string("iconv cannot convert from ") + from + " to " + to);
  }
  ~Converter() { iconv_close(cd_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // iconv's answer for the whole of in: the output, and how it ended.
  struct Answer {
    std::string out;
    bool whole = false;       // converted, every byte taken
    bool incomplete = false;  // EINVAL: more input would be needed
  };
  Answer convert(const std::string& in) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    Answer a;
    char buffer[64];
    char* in_p = const_cast<char*>(in.data());
    std::size_t in_left = in.size();
    char* out_p = buffer;
    std::size_t out_left = sizeof buffer;
    std::size_t rc = iconv(cd_, &in_p, &in_left, &out_p, &out_left);
    const int err = errno;
    a.out.assign(buffer, sizeof buffer - out_left);
    a.whole = rc != static_cast<std::size_t>(-1) && in_left == 0;
    a.incomplete = rc == static_cast<std::size_t>(-1) && err == EINVAL;
    return a;
  }

 private:
  iconv_t cd_;
};

std::string utf8_of(uint32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// The one code point that utf8 is, below kLeadByte; fails otherwise.
uint16_t one_code_point(const std::string& utf8, const std::string& of) {
  const unsigned char b = utf8.empty() ? 0 : static_cast<unsigned char>(utf8[0]);
  std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (utf8.size() != n) fail("iconv gives not one character for " + of);
  uint32_t code = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
  for (std::size_t i = 1; i < n; ++i) code = code << 6 | (utf8[i] & 0x3F);
  if (code >= kLeadByte) fail("iconv gives a code point beyond the tables for " + of);
  return static_cast<uint16_t>(code);
}

std::string hex_bytes(const std::string& bytes) {
  std::string s;
  char b[8];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%s%02X", s.empty() ? "" : " ", c);
    s += b;
  }
  return s;
}

void write_array(std::FILE* out, const char* type, const char* name, const char* size,
                 const std::vector<uint16_t>& values) {
  std::fprintf(out, "constexpr %s %s%s = {", type, name, size);
  for (std::size_t i = 0; i < values.size(); ++i)
    std::fprintf(out, "%s0x%X,", i % 16 == 0 ? "\n    " : "", values[i]);
  std::fprintf(out, "\n};\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) fail("usage: lkup_cp932_table_gen OUTPUT");
  Converter decode("UTF-8", "CP932");
  Converter encode("CP932", "UTF-8");

  std::vector<uint16_t> single(256), lead_row(256, 0), pairs;
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    Converter::Answer a = decode.convert(in);
    if (a.whole)
      single[b] = one_code_point(a.out, "byte " + hex_bytes(in));
    else
      single[b] = a.incomplete ? kLeadByte : kNoChar;
    if (single[b] != kLeadByte) continue;
    lead_row[b] = static_cast<uint16_t>(pairs.size() / 256 + 1);
    for (int t = 0; t < 256; ++t) {
      const std::string pair = in + static_cast<char>(t);
      Converter::Answer p = decode.convert(pair);
      pairs.push_back(p.whole ? one_code_point(p.out, "bytes " + hex_bytes(pair)) : kNoChar);
    }
  }
  if (pairs.size() / 256 > 255) fail("too many lead bytes");

  std::vector<uint16_t> block_of(256, 0), blocks(256, kNoForm);  // block 0: no forms
  for (uint32_t high = 0; high < 256; ++high) {
    std::vector<uint16_t> block(256, kNoForm);
    bool any = false;
    for (uint32_t low = 0; low < 256; ++low) {
      const uint32_t c = high << 8 | low;
      if (c >= 0xD800 && c <= 0xDFFF) continue;  // no UTF-8 form
      Converter::Answer a = encode.convert(utf8_of(c));
      if (!a.whole) continue;
      char name[16];
      std::snprintf(name, sizeof name, "U+%04X", c);
      const std::string& f = a.out;
      const unsigned b0 = f.empty() ? 0 : static_cast<unsigned char>(f[0]);
      if (f.empty()) {
        block[low] = kDropped;
      } else if (f.size() == 1) {
        block[low] = static_cast<uint16_t>(b0);
      } else if (f.size() == 2 && b0 >= 0x81 && b0 != 0xFF) {
        block[low] = static_cast<uint16_t>(b0 << 8 | static_cast<unsigned char>(f[1]));
      } else {
        fail(std::string("iconv gives a form the tables cannot hold for ") + name + ": " +
             hex_bytes(f));
      }
      any = true;
    }
    if (!any) continue;
    block_of[high] = static_cast<uint16_t>(blocks.size() / 256);
    blocks.insert(blocks.end(), block.begin(), block.end());
  }
  if (blocks.size() / 256 > 255) fail("too many blocks");
  // Beyond U+FFFF iconv gives no form, but drops some code points (the
  // tags, U+E0000 to U+E007F): the ranges it drops.
  std::vector<uint32_t> dropped;  // first, last, first, last, ...
  for (uint32_t c = 0x10000; c <= 0x10FFFF; ++c) {
    Converter::Answer a = encode.convert(utf8_of(c));
    if (!a.whole) continue;
    if (!a.out.empty()) fail("iconv gives a form beyond U+FFFF");
    if (!dropped.empty() && dropped.back() == c - 1)
      dropped.back() = c;
    else
      dropped.insert(dropped.end(), {c, c});
  }

  const std::string path = argv[1], temporary = path + ".tmp";
  std::FILE* out = std::fopen(temporary.c_str(), "w");
  if (out == nullptr) fail("cannot write " + temporary);
  std::fprintf(out,
               "// Made at build time by lkup_cp932_table_gen from this system's iconv; not "
               "edited.\n");
  std::fprintf(out, "constexpr uint16_t kNoChar = 0x%X;\nconstexpr uint16_t kLeadByte = 0x%X;\n"
                    "constexpr uint16_t kNoForm = 0x%X;\nconstexpr uint16_t kDropped = 0x%X;\n",
               kNoChar, kLeadByte, kNoForm, kDropped);
  write_array(out, "uint16_t", "kSingle", "[256]", single);
  write_array(out, "uint8_t", "kLeadRow", "[256]", lead_row);
  std::string rows = "[" + std::to_string(pairs.size()) + "]";
  write_array(out, "uint16_t", "kPairs", rows.c_str(), pairs);
  write_array(out, "uint8_t", "kEncodeBlock", "[256]", block_of);
  std::string count = "[" + std::to_string(blocks.size()) + "]";
  write_array(out, "uint16_t", "kEncodeBlocks", count.c_str(), blocks);
  std::fprintf(out, "constexpr uint32_t kDroppedRanges[%zu] = {", dropped.size() + 2);
  for (uint32_t c : dropped) std::fprintf(out, "0x%X, ", c);
  std::fprintf(out, "0x110000, 0x110000};  // first, last, ...; then none\n");
  if (std::fclose(out) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0)
    fail("cannot write " + path);
  return 0;
}
