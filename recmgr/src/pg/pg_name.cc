#include "pg_name.h"

namespace recmgr::pg {

bool IsPgFileName(std::string_view full_name) {
  return full_name.substr(0, kNamePrefix.size()) == kNamePrefix;
}

int16_t ParsePgFileName(std::string_view full_name, std::string* name) {
  if (!IsPgFileName(full_name)) return 11;
  std::string_view rest = full_name.substr(kNamePrefix.size());
  if (rest.empty() || rest.size() > kMaxNameLength) return 11;
  for (char c : rest) {
    // Spelled out rather than isalnum(): the locale must not widen the set.
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return 11;
  }
  name->assign(rest);
  return 0;
}

}  // namespace recmgr::pg
