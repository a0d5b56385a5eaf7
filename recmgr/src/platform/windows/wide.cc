// wide.cc - code page conversions through UTF-16.
#include "platform/windows/wide.h"

#include <windows.h>

#include <cstring>

namespace recmgr {
namespace platform {

unsigned CallerCodePage() { return AreFileApisANSI() ? CP_ACP : CP_OEMCP; }

bool Widen(const char* text, unsigned code_page, std::wstring* out) {
  out->clear();
  const size_t length = std::strlen(text);
  if (length == 0) return true;
  if (length > 0x7FFFFFFF) return false;
  const int n = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text, int(length), nullptr, 0);
  if (n <= 0) return false;
  out->resize(size_t(n));
  return MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text, int(length), &(*out)[0], n) ==
         n;
}

bool Narrow(const std::wstring& text, unsigned code_page, std::string* out) {
  out->clear();
  if (text.empty()) return true;
  if (text.size() > 0x7FFFFFFF) return false;
  // UTF-8 takes no default character, and cannot fail but on bad UTF-16;
  // another code page must not stand a look-alike in for a character.
  const bool utf8 = code_page == CP_UTF8;
  const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL lossy = FALSE;
  BOOL* lossy_p = utf8 ? nullptr : &lossy;
  const int n = WideCharToMultiByte(code_page, flags, text.data(), int(text.size()), nullptr, 0,
                                    nullptr, lossy_p);
  if (n <= 0 || lossy) return false;
  out->resize(size_t(n));
  return WideCharToMultiByte(code_page, flags, text.data(), int(text.size()), &(*out)[0], n,
                             nullptr, lossy_p) == n &&
         !lossy;
}

bool WideName(const char* name, std::wstring* out) { return Widen(name, CallerCodePage(), out); }

}  // namespace platform
}  // namespace recmgr
