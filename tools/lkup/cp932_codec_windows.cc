// cp932_codec.h through Windows' own code page 932 (MultiByteToWideChar
// and WideCharToMultiByte), which is what Windows applications write.
#include "cp932_codec.h"

#include <windows.h>

#include <vector>

#include "cp932.h"

namespace lkup_tool {
namespace {

const UINT kCp932 = 932;

// The CP932 form of UTF-16 text, appended to out; false when a character
// has none (no best-fit stand-in: é is not taken as e).
bool narrow(const wchar_t* wide, int length, std::string& out) {
  if (length == 0) return true;
  BOOL used_default = FALSE;
  int n = WideCharToMultiByte(kCp932, WC_NO_BEST_FIT_CHARS, wide, length, nullptr, 0, nullptr,
                              &used_default);
  if (n <= 0 || used_default) return false;
  std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(n));
  WideCharToMultiByte(kCp932, WC_NO_BEST_FIT_CHARS, wide, length, &out[at], n, nullptr,
                      &used_default);
  return !used_default;
}

// One code point as UTF-16.
int to_utf16(char32_t code, wchar_t units[2]) {
  if (code < 0x10000) {
    units[0] = static_cast<wchar_t>(code);
    return 1;
  }
  code -= 0x10000;
  units[0] = static_cast<wchar_t>(0xD800 + (code >> 10));
  units[1] = static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
  return 2;
}

}  // namespace

const bool kCodecAnswersFromTables = false;

// Windows' tables are the system's: every answer is a call, kept by the caller.
uint16_t cp932_form_from_tables(char32_t) { return 0; }

EncodeOutcome encode_cp932(std::string_view utf8, std::string& out, std::size_t& fault_at) {
  // The whole text at once, the common case; character by character only
  // to find where a text that fails fails.
  if (utf8.size() < 0x7FFFFFFF) {
    int length = static_cast<int>(utf8.size());
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, nullptr, 0);
    if (n > 0 || length == 0) {
      std::vector<wchar_t> wide(static_cast<std::size_t>(n) + 1);
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, wide.data(), n);
      std::string converted;
      if (narrow(wide.data(), n, converted)) {
        out += converted;
        return EncodeOutcome::kDone;
      }
    }
  }
  std::size_t at = 0;
  while (at < utf8.size()) {
    char32_t code;
    std::size_t n = decode_utf8(utf8.substr(at), code);
    wchar_t units[2];
    if (n == 0 || !narrow(units, to_utf16(code, units), out)) {
      fault_at = at;
      return EncodeOutcome::kStopped;
    }
    at += n;
  }
  return EncodeOutcome::kDone;
}

bool decode_cp932(std::string_view bytes, std::string& utf8) {
  wchar_t wide[2];
  int n = MultiByteToWideChar(kCp932, MB_ERR_INVALID_CHARS, bytes.data(),
                              static_cast<int>(bytes.size()), wide, 2);
  if (n != 1) return false;  // CP932 holds no character beyond the BMP
  append_utf8(wide[0], utf8);
  return true;
}

}  // namespace lkup_tool
