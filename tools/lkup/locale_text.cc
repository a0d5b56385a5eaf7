/*
 * Matches a codeset name against a fixed list of Shift-JIS spellings, ignoring ASCII case, hyphens
 * and underscores: "Shift_JIS" becomes "SHIFTJIS" and matches.
 */
#include "locale_text.h"

namespace lkup_tool {

bool is_shift_jis_codeset(const std::string& codeset) {
  std::string bare;
  for (char c : codeset) {
    if (c == '-' || c == '_') continue;
    bare += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  for (const char* name : {"SHIFTJIS", "SJIS", "CP932", "WINDOWS31J", "MSKANJI", "CSSHIFTJIS"})
    if (bare == name) return true;
  return false;
}

}  // namespace lkup_tool
