// The system's side of file_diagnosis.h on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_diagnosis.h"

namespace lkup_tool {
namespace {

std::string directory_of(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

PathKind path_kind(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathKind::kNothing;
  return S_ISDIR(st.st_mode) ? PathKind::kDirectory : PathKind::kOther;
}

std::string create_failure_reason(const std::string& path) {
  if (names_a_database(path)) return "";
  // What is at the name already (a directory, a pipe) the record manager
  // says itself.
  struct stat st;
  std::string directory = directory_of(path);
  if (::stat(directory.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return std::strerror(ENOTDIR);
  if (::access(directory.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return write_failure_reason(path);
}

std::string write_failure_reason(const std::string& path) {
  if (names_a_database(path)) return "";
  if (::access(path.c_str(), F_OK) != 0) return "";
  if (::access(path.c_str(), W_OK) != 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
    return std::strerror(errno);
  return "";
}

std::FILE* open_regular_file(const std::string& path) {
  // O_NONBLOCK: a FIFO at the name must not hang the tool.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st;
  std::FILE* file = nullptr;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) file = fdopen(fd, "rb");
  if (file == nullptr) ::close(fd);
  return file;
}

}  // namespace lkup_tool
