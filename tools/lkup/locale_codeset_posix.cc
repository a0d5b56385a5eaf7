// The locale on POSIX systems: the categories the tool uses, and
// locale_codeset(), the locale's own codeset.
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

// setlocale(LC_ALL, "") reads a file per category from the locale's
// directory (C.UTF-8 is one), thirteen of them at every start; the tool uses
// three.  When every category takes the same name (LC_ALL, or LANG with no
// LC_* variable) the three are what LC_ALL would give them, and if one does
// not load, LC_ALL would have failed whole and left "C": so does this.  A
// category of its own in the environment takes the whole call, which is
// exact for any mix.
void take_user_locale() {
  static const char* const kCategoryVariables[] = {
      "LC_CTYPE", "LC_NUMERIC",   "LC_MESSAGES",       "LC_COLLATE",     "LC_MONETARY",
      "LC_TIME",  "LC_PAPER",     "LC_NAME",           "LC_ADDRESS",     "LC_TELEPHONE",
      "LC_MEASUREMENT", "LC_IDENTIFICATION"};
  const char* all = std::getenv("LC_ALL");
  bool one_name = all != nullptr && all[0] != '\0';
  if (!one_name) {
    one_name = true;
    for (const char* variable : kCategoryVariables) {
      const char* value = std::getenv(variable);
      if (value != nullptr && value[0] != '\0') one_name = false;
    }
  }
  if (!one_name) {
    std::setlocale(LC_ALL, "");
    return;
  }
  static const int kUsed[] = {LC_CTYPE, LC_NUMERIC, LC_MESSAGES};
  for (int category : kUsed) {
    if (std::setlocale(category, "") != nullptr) continue;
    for (int taken : kUsed) std::setlocale(taken, "C");
    return;
  }
}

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
