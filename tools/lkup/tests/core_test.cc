// The tool's formats and conversions: code page, escapes, the text and
// export formats, JSON, and key 0's comparison.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <iconv.h>
#endif

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cp932.h"
#include "cp932_codec.h"
#include "entry_record.h"
#include "export_format.h"
#include "json_output.h"
#include "text_field.h"
#include "tsv_format.h"

namespace lkup_tool {
namespace {

std::string to_cp932(const std::string& utf8) {
  std::string out;
  EXPECT_EQ(utf8_to_cp932(utf8, out), "");
  return out;
}

TEST(Cp932, ConvertsTheCharactersOfWindowsJapanese) {
  // ア (one byte, half-width), ア, 検索, ～ (the CP932 mapping of 0x8160),
  // ∥ (0x8161) and ① (an NEC extension, absent from plain Shift-JIS).
  EXPECT_EQ(to_cp932("ｱ"), "\xB1");
  EXPECT_EQ(to_cp932("ア検索"), "\x83\x41\x8C\x9F\x8D\xF5");
  EXPECT_EQ(to_cp932("～∥①"), "\x81\x60\x81\x61\x87\x40");
}

TEST(Cp932, NamesTheCharacterItCannotHold) {
  std::string out;
  EXPECT_EQ(utf8_to_cp932("a\xF0\xA0\xAE\xB7", out), "character U+20BB7 has no CP932 form");
  EXPECT_EQ(utf8_to_cp932("é", out), "character U+00E9 has no CP932 form");
  EXPECT_EQ(utf8_to_cp932("\xC3", out), "invalid UTF-8");
  EXPECT_EQ(utf8_to_cp932("\xFF", out), "invalid UTF-8");
  // An overlong form and a surrogate are not UTF-8, after known text too,
  // and leave the characters they would name as they were.
  EXPECT_EQ(utf8_to_cp932("\xE0\x80\x80", out), "invalid UTF-8");
  EXPECT_EQ(utf8_to_cp932("検\xE3\x82\xA2\xE0\x81\x81", out), "invalid UTF-8");
  EXPECT_EQ(utf8_to_cp932("\xED\xA0\x80", out), "invalid UTF-8");
  EXPECT_EQ(to_cp932(std::string("a\0A", 3)), std::string("a\0A", 3));
  EXPECT_EQ(utf8_to_cp932("é", out), "character U+00E9 has no CP932 form");
}

TEST(Cp932, LibraryLinesBecomeUtf8) {
  EXPECT_EQ(cp932_to_utf8_lossless("*** \x8C\x9F\x8D\xF5\x82\x50\x81\x40"
                                   "ERROR rc=[9]***\n"),
            "*** 検索１　ERROR rc=[9]***\n");
  EXPECT_EQ(cp932_to_utf8_lossless("\xDA\xBA\xB0\xC4\xDE\x92\xB7"), "ﾚｺｰﾄﾞ長");
  EXPECT_EQ(cp932_to_utf8_lossless("a\x81"), "a\\x81");
}

#ifndef _WIN32
// glibc's iconv, asked as the tool asked it before the build made tables
// of its answers.  (The Windows build converts through the system's code
// page 932, not the tables, and has no iconv.)
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // The bytes written, and whether all of in went; stopped_at where not.
  bool convert(const std::string& in, std::string& out, std::size_t& stopped_at) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    out.clear();
    char* in_p = const_cast<char*>(in.data());
    std::size_t in_left = in.size();
    while (in_left > 0) {
      char buffer[256];
      char* out_p = buffer;
      std::size_t out_left = sizeof buffer;
      std::size_t rc = iconv(cd_, &in_p, &in_left, &out_p, &out_left);
      int err = errno;
      out.append(buffer, sizeof buffer - out_left);
      if (rc != static_cast<std::size_t>(-1) || err == E2BIG) continue;
      stopped_at = in.size() - in_left;
      return false;
    }
    return true;
  }

 private:
  iconv_t cd_;
};

// The build's tables (cp932_codec_table.cc) against iconv itself: every
// byte and pair of bytes decoded, every code point encoded alone and
// between others, and text that is no UTF-8 of every kind: the same
// bytes, the same outcome, the same place of the fault.
TEST(Cp932, TablesAnswerAsIconvDoes) {
  Iconv from("UTF-8", "CP932"), to("CP932", "UTF-8");
  ASSERT_TRUE(from.ok() && to.ok());
  std::string expected, got;
  std::size_t stopped_at = 0;
  for (int b0 = 0; b0 < 256; ++b0)
    for (int b1 = -1; b1 < 256; ++b1) {
      std::string in(1, static_cast<char>(b0));
      if (b1 >= 0) in += static_cast<char>(b1);
      bool whole = from.convert(in, expected, stopped_at);
      got.clear();
      // Bytes with nothing after them: a read past the end is seen (ASan).
      std::vector<char> exact(in.begin(), in.end());
      ASSERT_EQ(decode_cp932(std::string_view(exact.data(), exact.size()), got), whole)
          << b0 << " " << b1;
      if (whole) {
        ASSERT_EQ(got, expected) << b0 << " " << b1;
      }
    }
  auto encode_as_iconv = [&](const std::string& utf8) {
    std::string out = "x";  // appended to
    std::size_t fault_at = 0;
    EncodeOutcome outcome = encode_cp932(utf8, out, fault_at);
    std::size_t iconv_stop = 0;
    bool whole = to.convert(utf8, expected, iconv_stop);
    EXPECT_EQ(outcome, whole ? EncodeOutcome::kDone : EncodeOutcome::kStopped);
    EXPECT_EQ(out, "x" + expected);
    if (!whole) {
      EXPECT_EQ(fault_at, iconv_stop);
    }
    return !testing::Test::HasFailure();
  };
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    std::string utf8;
    if (c >= 0xD800 && c <= 0xDFFF) {
      // Surrogates have no UTF-8 form: their would-be bytes.
      utf8 = {static_cast<char>(0xED), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
              static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      append_utf8(c, utf8);
    }
    ASSERT_TRUE(encode_as_iconv(utf8)) << std::hex << c;
    if (c % 7 == 0) {
      ASSERT_TRUE(encode_as_iconv("ア" + utf8 + "b")) << std::hex << c;
    }
  }
  const char* const kNotUtf8[] = {
      "\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xC2", "\xE3", "\xE3\x82", "\xE3\x82\x41",
      "\xE0\x80\x80", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xED\xBF\xBF", "\xF0\x8F\xBF\xBF",
      "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF8\x88\x80\x80\x80",
      "\xFC\x84\x80\x80\x80\x80", "\xFE", "\xFF", "\xEF\xBB\xBF", "\xF3\xA0\x80\x81"};
  for (const char* bad : kNotUtf8)
    for (const char* before : {"", "a", "検索"})
      for (const char* after : {"", "z", "ア"})
        ASSERT_TRUE(encode_as_iconv(std::string(before) + bad + after)) << before << bad << after;
}

// The tool's conversion of text, one character at a time from the tables,
// against the codec's conversion of the whole text: every code point below
// U+10000 alone and between others, asked twice: the same outcome and the
// same bytes (those before the fault where one has none).
TEST(Cp932, EachCharacterAsTheWholeTextConverts) {
  auto same_as_codec = [](const std::string& utf8) {
    std::string whole = "x";
    std::size_t fault_at = 0;
    bool converts = encode_cp932(utf8, whole, fault_at) == EncodeOutcome::kDone;
    for (int time = 0; time < 2; ++time) {
      std::string out = "x";
      EXPECT_EQ(utf8_to_cp932(utf8, out).empty(), converts);
      EXPECT_EQ(out, whole);
    }
    return !testing::Test::HasFailure();
  };
  for (char32_t c = 0; c < 0x10000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string utf8;
    append_utf8(c, utf8);
    ASSERT_TRUE(same_as_codec(utf8)) << std::hex << c;
    ASSERT_TRUE(same_as_codec("ア" + utf8 + "b")) << std::hex << c;
  }
}
#endif  // _WIN32

// Every byte string survives escaping and unescaping in both modes.
TEST(TextField, EveryByteStringComesBack) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string pairs;
  for (int lead = 0x80; lead <= 0xFF; ++lead)
    for (int trail = 0x3F; trail <= 0xFF; trail += 7) {
      pairs += static_cast<char>(lead);
      pairs += static_cast<char>(trail);
    }
  for (const std::string& bytes : {all, pairs, std::string("\x83\x41\x83"), std::string("\\x41")}) {
    for (TextMode mode : {TextMode::kUtf8, TextMode::kRaw}) {
      std::string escaped = escape_field(bytes, mode);
      EXPECT_EQ(escaped.find_first_of("\t\n\r"), std::string::npos);
      std::string back;
      ASSERT_EQ(unescape_field(escaped, mode, back), "");
      EXPECT_EQ(back, bytes);
    }
  }
}

TEST(TextField, ShowsTextAndEscapesTheRest) {
  EXPECT_EQ(escape_field(std::string("\x83\x41\t\\\0\x81", 6), TextMode::kUtf8),
            "ア\\t\\\\\\x00\\x81");
  EXPECT_EQ(escape_field("\xF0\x40", TextMode::kUtf8), "\\xF0@");  // user-defined area
}

// Under --raw (and in a Shift-JIS locale) a double-byte character whose
// second byte is a backslash is text, on the way in and out.
TEST(TextField, RawKeepsDoubleByteCharactersWhole) {
  const std::string kSoHyouNou = "\x83\x5C\x95\x5C\x94\x5C";  // ソ表能
  struct Case {
    std::string bytes;
    std::string escaped;
  } cases[] = {
      {kSoHyouNou, kSoHyouNou},
      {"\x8F\x5C\\t\x97\x5C", "\x8F\x5C\\\\t\x97\x5C"},  // 十, a backslash, t, 予
      {"\x83", "\\x83"},                                 // a lead byte that ends the field
      {"\x83\\", "\x83\\"},                              // ソ again: its trail is a backslash
      {"\x83\t", "\\x83\\t"},                            // a lead byte before a tab
      {"\x83\x7F", "\\x83\\x7F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_field(c.bytes, TextMode::kRaw), c.escaped);
    std::string back;
    EXPECT_EQ(unescape_field(c.escaped, TextMode::kRaw, back), "") << c.escaped;
    EXPECT_EQ(back, c.bytes);
  }
}

TEST(TextField, RefusesBadEscapes) {
  struct Case {
    const char* field;
    const char* why;
  } cases[] = {
      {"a\\", "a backslash ends the field (write \\\\ for one)"},
      {"\\q", "unknown escape \\q"},
      {"\\x4", "\\x needs two hexadecimal digits"},
      {"\\xZZ", "\\x needs two hexadecimal digits"},
      {"☃", "character U+2603 has no CP932 form"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(unescape_field(c.field, TextMode::kUtf8, out), c.why) << c.field;
  }
}

TEST(EntryRecord, BuildsTheLayoutAndSplitsItBack) {
  EntryFields f{"\x83\x41", "N", "12345670", "xyz"};
  std::string record;
  ASSERT_EQ(build_record(f, record), "");
  ASSERT_EQ(record.size(), 218u);
  EXPECT_EQ(record.substr(0, 3), std::string("\x83\x41\0", 3));
  EXPECT_EQ(record[201], 'N');
  EXPECT_EQ(record.substr(202, 9), std::string("12345670\0", 9));
  EXPECT_EQ(record.substr(215), "xyz");
  EntryFields back = split_record(record);
  EXPECT_EQ(back.text, f.text);
  EXPECT_EQ(back.kind, f.kind);
  EXPECT_EQ(back.rest, f.rest);
  EXPECT_EQ(back.variable, f.variable);
}

TEST(EntryRecord, RefusesFieldsThatDoNotFit) {
  struct Case {
    EntryFields fields;
    const char* why;
  } cases[] = {
      {{std::string(202, 'a'), "N", "", ""}, "the text is 202 bytes in CP932; at most 201 fit"},
      {{"a", "", "", ""}, "the kind code must be one byte in CP932, not 0"},
      {{"a", "\x83\x41", "", ""}, "the kind code must be one byte in CP932, not 2"},
      {{"a", "N", std::string(14, '1'), ""},
       "the rest of the fixed part is 14 bytes in CP932; at most 13 fit"},
      {{"a", "N", "", std::string(65321, 'v')},
       "the variable part is 65321 bytes in CP932; at most 65320 fit"},
  };
  for (const Case& c : cases) {
    std::string record;
    EXPECT_EQ(build_record(c.fields, record), c.why);
  }
  std::string record;
  EXPECT_EQ(build_record({std::string(201, 'a'), "N", std::string(13, '1'), std::string(65320, 'v')},
                         record),
            "");
  EXPECT_EQ(record.size(), 65535u);
}

TEST(EntryRecord, KeyZeroFoldsLettersButNotSecondBytes) {
  EXPECT_TRUE(starts_with_ignoring_case("Abc", "aB"));
  EXPECT_FALSE(starts_with_ignoring_case("Ab", "abc"));
  // ア is 0x83 0x41 and ヂ 0x83 0x61: the second byte is not a letter.
  EXPECT_FALSE(starts_with_ignoring_case("\x83\x61", "\x83\x41"));
  EXPECT_TRUE(starts_with_ignoring_case("\x83\x41x", "\x83\x41X"));
}

TEST(TsvFormat, ParsesLinesAndNamesWhatIsWrong) {
  struct Case {
    const char* line;
    const char* why;
  } cases[] = {
      {"ア\tN\t12345670", ""},
      {"ア\tN\t12345670\t名詞", ""},
      {"ア\tN\t", ""},
      {"ア\tN",
       "missing field: expected text, kind code and rest separated by tabs, found 2 fields"},
      {"ア", "missing field: expected text, kind code and rest separated by tabs, found 1 field"},
      {"a\tN\t1\tv\tx", "too many fields: 5 (text, kind code, rest and variable part at most)"},
      {"①\tｱ\t1", ""},
      {"é\tN\t1", "text: character U+00E9 has no CP932 form"},
      {"a\tN\t1\t\\q", "variable part: unknown escape \\q"},
      // Another format's lines, as a dump writes them.
      {"215,ア", "missing field: expected text, kind code and rest separated by tabs, found 1 "
                 "field (this looks like the export format: give --format export)"},
      {R"({"text":"ア","kind":"N","rest":"1","variable":""})",
       "missing field: expected text, kind code and rest separated by tabs, found 1 field (this "
       "looks like JSON Lines, which load does not read: dump in the text or export format)"},
      {"{", "missing field: expected text, kind code and rest separated by tabs, found 1 field"},
  };
  for (const Case& c : cases) {
    EntryFields f;
    EXPECT_EQ(parse_tsv_line(c.line, TextMode::kUtf8, f), c.why) << c.line;
  }
}

TEST(TsvFormat, LineRoundTrip) {
  std::string record(215, '\0');
  record.replace(0, 6, "a\tb\\\x83\x41");
  record[100] = 'x';  // after a NUL inside the text
  record[201] = '\0';
  record[214] = '9';
  record += std::string("v\0\0", 3);
  std::string line = format_tsv_line(record, TextMode::kUtf8);
  ASSERT_EQ(line.back(), '\n');
  line.pop_back();
  EntryFields f;
  ASSERT_EQ(parse_tsv_line(line, TextMode::kUtf8, f), "");
  std::string back;
  ASSERT_EQ(build_record(f, back), "");
  EXPECT_EQ(back, record);
}

// Reads all records of an export-format text; returns the error, if any.
std::string read_export(const std::string& data, std::vector<std::string>& records, long& number) {
  std::FILE* in = fmemopen(const_cast<char*>(data.data()), data.size(), "rb");
  ExportReader reader(in);
  std::string record, why;
  ExportReader::Result r;
  while ((r = reader.next(record, why)) == ExportReader::kRecord) records.push_back(record);
  number = reader.record_number();
  std::fclose(in);
  return r == ExportReader::kBad ? why : "";
}

TEST(ExportFormat, ReadsWhatItWrites) {
  std::string a(215, 'a'), b(300, '\n');
  std::string data = format_export_record(a) + format_export_record(b);
  for (const std::string& input : {data, data + "\x1A"}) {
    std::vector<std::string> records;
    long number;
    EXPECT_EQ(read_export(input, records, number), "");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], a);
    EXPECT_EQ(records[1], b);
  }
}

TEST(ExportFormat, NamesTheBadRecord) {
  std::string good = format_export_record(std::string(215, 'a'));
  struct Case {
    std::string data;
    long number;
    const char* why;
  } cases[] = {
      {good + "x,", 2, "bad length: expected decimal digits and a comma"},
      {good + "214," + std::string(214, 'a') + "\r\n", 2,
       "bad length: 214 (a record has 215 to 65535 bytes)"},
      {"65536,", 1, "bad length: 65536 (a record has 215 to 65535 bytes)"},
      {"123456,", 1, "bad length: more than five digits"},
      {"215,abc", 1, "the record ends after 3 of its 215 bytes"},
      {"215," + std::string(216, 'a') + "\r\n", 1,
       "the record is not followed by CR LF (is its length right?)"},
      {good + "\x1A" + good, 2, "data after the end-of-file mark (Ctrl-Z)"},
      // Another format's lines, as a dump writes them.
      {"ア\tN\t1\r\n", 1,
       "bad length: expected decimal digits and a comma (this looks like the text format: leave "
       "out --format export)"},
      {"12\tN\t1\n", 1,
       "bad length: expected decimal digits and a comma (this looks like the text format: leave "
       "out --format export)"},
      {good + R"({"text":"a","kind":"N","rest":"1","variable":""})" + "\n", 2,
       "bad length: expected decimal digits and a comma (this looks like JSON Lines, which load "
       "does not read: dump in the text or export format)"},
      {"x\n\t", 1, "bad length: expected decimal digits and a comma"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> records;
    long number;
    EXPECT_EQ(read_export(c.data, records, number), c.why);
    EXPECT_EQ(number, c.number) << c.why;
  }
}

TEST(Json, WritesOneObjectPerRecord) {
  std::string record(215, '\0');
  record.replace(0, 6, "\"\x83\x41\\\t\x81");
  record[201] = 'N';
  record.replace(202, 3, "123");
  record += "a\x83\x43\xFF";  // a, イ, and a byte that is no character
  EXPECT_EQ(json_record_line(record),
            "{\"text\":\"\\\"ア\\\\\\t\xEF\xBF\xBD\",\"kind\":\"N\",\"rest\":\"123\","
            "\"variable\":\"aイ\xEF\xBF\xBD\",\"variable_base64\":\"YYND/w==\"}\n");
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("foobar"), "Zm9vYmFy");
}

// A string that is not all UTF-8 (a file name's bytes) still makes valid
// JSON: each byte that is no UTF-8 becomes U+FFFD, the rest stays.
TEST(Json, StringsOfAnyBytesAreUtf8) {
  const struct {
    std::string bytes, json;
  } cases[] = {
      {"a\xFF\xFE\x01.dat", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\\u0001.dat\""},
      {"\xE3\x81", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},           // cut short
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},           // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"辞書\n\"x\"", "\"辞書\\n\\\"x\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.bytes), c.json) << c.bytes;
}

}  // namespace
}  // namespace lkup_tool

// The fuzz target's corpus, replayed in every build.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "format_properties.h"

namespace lkup_tool {
namespace {

TEST(FormatProperties, HoldForTheFuzzCorpus) {
  std::size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(LKUP_TOOL_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    check_format_properties(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++replayed;
  }
  EXPECT_GT(replayed, 0u);
}

}  // namespace
}  // namespace lkup_tool
