// names.cc - the caller's file names (its ANSI or OEM code page) as the
// UTF-8 that LMDB's Windows build converts to UTF-16 for CreateFileW.
// Drive letters, backslashes and \\host\share\ names pass unchanged.
#include "platform/names.h"

#include <windows.h>

#include "platform/windows/wide.h"

namespace recmgr {
namespace platform {

bool LmdbName(const char* caller_name, std::string* out) {
  std::wstring wide;
  return WideName(caller_name, &wide) && Narrow(wide, CP_UTF8, out);
}

}  // namespace platform
}  // namespace recmgr
