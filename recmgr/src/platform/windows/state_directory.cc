// state_directory.cc - the user's private directory on Windows: under the
// per-user local application data, whose inherited ACL admits only the
// user (and the system and administrators).
#include "platform/state_directory.h"

#include <windows.h>

#include "platform/windows/wide.h"

namespace recmgr {
namespace platform {
namespace {

std::wstring Environment(const wchar_t* name) {
  wchar_t buffer[1024];
  const DWORD n = GetEnvironmentVariableW(name, buffer, sizeof buffer / sizeof buffer[0]);
  return n == 0 || n >= sizeof buffer / sizeof buffer[0] ? std::wstring() : std::wstring(buffer, n);
}

// A drive letter's "X:\" or a share's "\\host\share\".
bool Absolute(const std::wstring& path) {
  return (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) ||
         (path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\');
}

bool IsPlainDirectory(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) &&
         !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

const std::string& StateDirectory() {
  static const std::string dir = [] {
    std::wstring path = Environment(L"RECMGR_RUNTIME_DIR");
    if (!Absolute(path)) {
      const std::wstring local = Environment(L"LOCALAPPDATA");
      if (!Absolute(local)) return std::string();
      path = local + L"\\recmgr";
    }
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return std::string();
    // Names of the seam are in the caller's code page: a directory that
    // it cannot spell is not used.
    std::string narrow;
    if (!IsPlainDirectory(path) || !Narrow(path, CallerCodePage(), &narrow)) return std::string();
    return narrow;
  }();
  return dir;
}

char PathSeparator() { return '\\'; }

}  // namespace platform
}  // namespace recmgr
