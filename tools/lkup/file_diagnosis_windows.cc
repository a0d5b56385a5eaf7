// The system's side of file_diagnosis.h on Windows.  Names are in the
// process's ANSI code page, as the record manager takes them.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "file_diagnosis.h"
#include "windows_error.h"

namespace lkup_tool {
namespace {

// The directory part of path, with either separator; "." for a bare name,
// and the drive's own current directory ("C:") for "C:name".
std::string directory_of(const std::string& path) {
  std::size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) {
    if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
    return ".";
  }
  // The root of a drive or of the current drive keeps its separator.
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

const DWORD kNoAttributes = INVALID_FILE_ATTRIBUTES;

}  // namespace

PathKind path_kind(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == kNoAttributes) return PathKind::kNothing;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::kDirectory : PathKind::kOther;
}

std::string create_failure_reason(const std::string& path) {
  if (names_a_database(path)) return "";
  // What is at the name already (a directory) the record manager says
  // itself.
  DWORD attributes = GetFileAttributesA(directory_of(path).c_str());
  if (attributes == kNoAttributes) return std::strerror(errno_from_windows_error(GetLastError()));
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::strerror(ENOTDIR);
  // Whether the directory may be written is the ACL's to say, which only
  // the creation itself asks.
  return write_failure_reason(path);
}

std::string write_failure_reason(const std::string& path) {
  if (names_a_database(path)) return "";
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == kNoAttributes) return "";
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return std::strerror(EACCES);
  return "";
}

std::FILE* open_regular_file(const std::string& path) {
  // Shared every way, so that it opens beside the record manager's own.
  HANDLE handle =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return nullptr;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, "rb");
  if (file == nullptr) _close(fd);
  return file;
}

}  // namespace lkup_tool
