// name.cc - checking a postgresql: file name.
#include "pg/name.h"

namespace recmgr::pg {

Status ParsePgFileName(std::string_view full_name, std::string* name) {
  if (!IsPgFileName(full_name)) return RM_STATUS_INVALID_FILE_NAME;
  std::string_view rest = full_name.substr(kNamePrefix.size());
  if (rest.empty() || rest.size() > kMaxNameLength) return RM_STATUS_INVALID_FILE_NAME;
  for (char c : rest) {
    // Spelled out rather than isalnum(): the locale must not widen the set.
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return RM_STATUS_INVALID_FILE_NAME;
  }
  name->assign(rest);
  return RM_STATUS_SUCCESS;
}

}  // namespace recmgr::pg
