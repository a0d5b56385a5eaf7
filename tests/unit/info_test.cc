// LKUP_Info: the statistics report, byte for byte.
#include "test_support.h"

namespace {

// The report's fixed texts in Shift-JIS.
// "++++++++++ %-32s ++++++++++\n"
std::string title_line(const std::string& padded_title) {
  // The title arrives already padded, so each test spells out the width it expects: 32 columns for
  // a short title, the full text for a longer one.
  return "++++++++++ " + padded_title + " ++++++++++\n";
}
// "  ﾚｺｰﾄﾞ長       = " ... " | ﾍﾟｰｼﾞ･ｻｲｽﾞ    = " ... " | ｲﾝﾃﾞｯｸｽ数  " ...
std::string line2(const char* record_length, const char* page_size, const char* indexes) {
  // The numbers are passed as finished text, blanks included, so that the field widths are part of
  // what the tests check.
  return std::string("  \xDA\xBA\xB0\xC4\xDE\x92\xB7       = ") + record_length +
         " | \xCD\xDF\xB0\xBC\xDE\xA5\xBB\xB2\xBD\xDE    = " + page_size +
         " | \xB2\xDD\xC3\xDE\xAF\xB8\xBD\x90\x94  " + indexes + "\n";
}
// "  登録済ﾚｺｰﾄﾞ数 = " ... " | 未使用ﾍﾟｰｼﾞ数 = " ... " | ﾌｧｲﾙ･ﾌﾗｸﾞ 0x" ...
std::string line3(const char* records, const char* unused, const char* flags) {
  return std::string("  \x93\x6F\x98\x5E\x8D\xCF\xDA\xBA\xB0\xC4\xDE\x90\x94 = ") + records +
         " | \x96\xA2\x8E\x67\x97\x70\xCD\xDF\xB0\xBC\xDE\x90\x94 = " + unused +
         " | \xCC\xA7\xB2\xD9\xA5\xCC\xD7\xB8\xDE 0x" + flags + "\n";
}
// "    ｷｰ･ﾎﾟｼﾞｼｮﾝ  = " ... " | ｷｰ･ｻｲｽﾞ       = " ... " | ｷｰ･ﾌﾗｸﾞ   0x" ... " "
std::string key_line(const char* position, const char* length, const char* flags) {
  return std::string("    \xB7\xB0\xA5\xCE\xDF\xBC\xDE\xBC\xAE\xDD  = ") + position +
         " | \xB7\xB0\xA5\xBB\xB2\xBD\xDE       = " + length +
         " | \xB7\xB0\xA5\xCC\xD7\xB8\xDE   0x" + flags + " \n";
}

// A statistics buffer built field by field.
struct StatBuffer {
  // Room for the 16-byte file part and eight key segments of 16 bytes each, 144 bytes in all.
  // Whatever a test does not fill in stays zero.
  unsigned char bytes[16 + 16 * 8] = {};
  // Low byte first: 215 is stored as D7 00.
  void put16(int at, uint16_t v) {
    bytes[at] = v & 0xFF;
    bytes[at + 1] = v >> 8;
  }
  // The low word comes first: 1234567 is 0x0012D687, so 0xD687 lands at the given offset and
  // 0x0012 two bytes after it.
  void put32(int at, uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  }
  void file(uint16_t record_length, uint16_t page_size, uint16_t indexes, uint32_t records,
            uint16_t flags, uint16_t unused) {
    put16(0, record_length);
    put16(2, page_size);
    put16(4, indexes);
    put32(6, records);
    put16(10, flags);
    // A nonzero filler would show up in the output if the report took a value from here.
    put16(12, 0xEEEE);  // not read
    put16(14, unused);
  }
  // Segment i starts at 16 + 16 * i, so segment 1 has its position at byte 32, its length at 34
  // and its flags at 36.
  void segment(int i, uint16_t position, uint16_t length, uint16_t flags) {
    put16(16 + 16 * i, position);
    put16(16 + 16 * i + 2, length);
    put16(16 + 16 * i + 4, flags);
    memset(bytes + 16 + 16 * i + 6, 0xCC, 10);  // not read
  }
};

using InfoTest = RequesterTest;

TEST_F(InfoTest, ReportsAnEntryFileAsCreated) {
  StatBuffer stat;
  stat.file(215, 4096, 3, 0, 0x0009, 0);
  stat.segment(0, 1, 201, 0x0501);
  stat.segment(1, 202, 9, 0x0101);
  stat.segment(2, 202, 10, 0x0101);

  EXPECT_EQ(LKUP_Info("dict.ent", stat.bytes), 0);

  EXPECT_EQ(output(), title_line("dict.ent                        ") +
                          line2("  215", " 4096", "    3") + line3("    0", "    0", "0009") +
                          key_line("    1", "  201", "0501") + key_line("  202", "    9", "0101") +
                          key_line("  202", "   10", "0101"));
  // The report is made from the buffer alone, without asking the record manager.
  EXPECT_TRUE(requester().calls().empty());
}

// The 16-bit fields are read as signed: 0xFFFF prints as -1, and the flags 0x8001 widen to
// ffff8001 in hexadecimal. Widths are minimums, so the seven-digit record count and the
// 40-character title are not cut. The index count of 32767 does not set the number of key lines;
// only the one segment filled in is printed, and the zeroed ones after it are not.
TEST_F(InfoTest, SignExtendsWidensAndPrintsLongTitlesWhole) {
  StatBuffer stat;
  stat.file(0xFFFF, 0x8000, 0x7FFF, 1234567, 0x8001, 0xFFFE);
  stat.segment(0, 0xFFFF, 0x8000, 0xFFFF);
  const std::string title(40, 'T');

  EXPECT_EQ(LKUP_Info(title.c_str(), stat.bytes), 0);

  EXPECT_EQ(output(), title_line(title) + line2("   -1", "-32768", "32767") +
                          line3("1234567", "   -2", "ffff8001") +
                          key_line("   -1", "-32768", "ffffffff"));
}

// A null title prints as 32 blanks, and the 32-bit record count is signed as well, so 0xFFFFFFFF
// prints as -1.
TEST_F(InfoTest, NoSegmentsNullTitleAndNegativeRecordCount) {
  StatBuffer stat;
  stat.file(1, 2, 0, 0xFFFFFFFF, 0, 0);
  EXPECT_EQ(LKUP_Info(nullptr, stat.bytes), 0);
  EXPECT_EQ(output(), title_line(std::string(32, ' ')) + line2("    1", "    2", "    0") +
                          line3("   -1", "    0", "0000"));
}

// A null buffer suppresses the whole report, title line included, and still returns 0.
TEST_F(InfoTest, NullBufferPrintsNothing) {
  EXPECT_EQ(LKUP_Info("t", nullptr), 0);
  EXPECT_EQ(output(), "");
}

}  // namespace
