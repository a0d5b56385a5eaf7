// names.cc - file names on POSIX systems: bytes, passed on as they are.
#include "platform/names.h"

namespace recmgr {
namespace platform {

bool LmdbName(const char* caller_name, std::string* out) {
  out->assign(caller_name);
  return true;
}

}  // namespace platform
}  // namespace recmgr
