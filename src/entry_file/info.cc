// The statistics report: formats a statistics block that the caller already
// holds; makes no record-manager call.
#include <stdint.h>
#include <stdio.h>

#include "lkup.h"
#include "output.h"

namespace {

// Every 16-bit field is sign-extended before it is formatted, the
// hexadecimal ones too (flags 0x8000 print as 0xffff8000).
int32_t int16_at(const unsigned char* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

int32_t int32_at(const unsigned char* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 |
                              static_cast<uint32_t>(p[3]) << 24);
}

constexpr int kSegmentsOffset = 16;
constexpr int kSegmentSize = 16;

}  // namespace

extern "C" LKUP_API int32_t LKUP_CALL LKUP_Info(const char* title, const void* stat_buffer) {
  // Nothing to report from a missing buffer.
  if (stat_buffer == nullptr) return 0;
  const unsigned char* stat = static_cast<const unsigned char*>(stat_buffer);

  printf("++++++++++ %-32s ++++++++++\n", lkup::printable(title));
  // "  ﾚｺｰﾄﾞ長       = %5d | ﾍﾟｰｼﾞ･ｻｲｽﾞ    = %5d | ｲﾝﾃﾞｯｸｽ数  %5d\n"
  printf(
      "  \xDA\xBA\xB0\xC4\xDE\x92\xB7       = %5d | "
      "\xCD\xDF\xB0\xBC\xDE\xA5\xBB\xB2\xBD\xDE    = %5d | "
      "\xB2\xDD\xC3\xDE\xAF\xB8\xBD\x90\x94  %5d\n",
      int16_at(stat + 0), int16_at(stat + 2), int16_at(stat + 4));
  // "  登録済ﾚｺｰﾄﾞ数 = %5d | 未使用ﾍﾟｰｼﾞ数 = %5d | ﾌｧｲﾙ･ﾌﾗｸﾞ 0x%04x\n"
  printf(
      "  \x93\x6F\x98\x5E\x8D\xCF\xDA\xBA\xB0\xC4\xDE\x90\x94 = %5d | "
      "\x96\xA2\x8E\x67\x97\x70\xCD\xDF\xB0\xBC\xDE\x90\x94 = %5d | "
      "\xCC\xA7\xB2\xD9\xA5\xCC\xD7\xB8\xDE 0x%04x\n",
      int32_at(stat + 6), int16_at(stat + 14), static_cast<unsigned>(int16_at(stat + 10)));
  // The segment list ends at the first segment whose position is 0.
  for (const unsigned char* segment = stat + kSegmentsOffset; int16_at(segment) != 0;
       segment += kSegmentSize) {
    // "    ｷｰ･ﾎﾟｼﾞｼｮﾝ  = %5d | ｷｰ･ｻｲｽﾞ       = %5d | ｷｰ･ﾌﾗｸﾞ   0x%04x \n"
    printf(
        "    \xB7\xB0\xA5\xCE\xDF\xBC\xDE\xBC\xAE\xDD  = %5d | "
        "\xB7\xB0\xA5\xBB\xB2\xBD\xDE       = %5d | "
        "\xB7\xB0\xA5\xCC\xD7\xB8\xDE   0x%04x \n",
        int16_at(segment), int16_at(segment + 2), static_cast<unsigned>(int16_at(segment + 4)));
  }
  return 0;
}
