// locale_codeset() on POSIX systems: the locale's own codeset.
#include <clocale>
#include <cstdlib>
#include <langinfo.h>

#include "locale_text.h"

namespace lkup_tool {
namespace {

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The locale name in effect for characters, as POSIX orders the variables.
std::string ctype_locale_name() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return "";
}

}  // namespace

std::string locale_codeset() {
  const char* taken = std::setlocale(LC_CTYPE, nullptr);
  std::string name = ctype_locale_name();
  // setlocale(LC_ALL, "") fell back to "C" when the named locale is not
  // installed; the name itself then says what the user's terminal shows.
  bool fell_back = taken != nullptr && (std::string(taken) == "C" || std::string(taken) == "POSIX") &&
                   !name.empty() && name != "C" && name != "POSIX";
  if (!fell_back) return upper(nl_langinfo(CODESET));
  std::size_t dot = name.find('.');
  if (dot == std::string::npos) return "";
  return upper(name.substr(dot + 1, name.find('@', dot) - dot - 1));
}

}  // namespace lkup_tool
