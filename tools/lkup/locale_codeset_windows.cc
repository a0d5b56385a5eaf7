// The locale on Windows: taken whole; locale_codeset() is the process's
// ANSI code page, in which its command line and file names come.  The
// tool's manifest asks for UTF-8 (Windows 10 1903 and later, and Wine,
// grant it); an older Windows keeps the system's code page, CP932 on a
// Japanese system, and the tool then takes texts as a Shift-JIS locale
// gives them.
#include <windows.h>

#include <clocale>

#include "locale_text.h"

namespace lkup_tool {

void take_user_locale() { std::setlocale(LC_ALL, ""); }

std::string locale_codeset() {
  UINT code_page = GetACP();
  if (code_page == CP_UTF8) return "UTF-8";
  return "CP" + std::to_string(code_page);
}

}  // namespace lkup_tool
