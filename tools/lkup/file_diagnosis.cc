#include "file_diagnosis.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace lkup_tool {

bool names_a_database(const std::string& path) { return path.rfind("postgresql:", 0) == 0; }

namespace {

std::string directory_of(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string create_failure_reason(const std::string& path) {
  if (names_a_database(path)) return "";
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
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

RefusedFile classify_refused_file(const std::string& path) {
  if (names_a_database(path)) return RefusedFile::kUnknown;
  // O_NONBLOCK: a FIFO at the name must not hang the tool.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return RefusedFile::kUnknown;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return RefusedFile::kUnknown;
  }
  // An LMDB file begins with two meta pages, each a 16-byte page header
  // and then the magic number in host order.  Either one is enough to know
  // the file: a damage may have hit the other.  The second lies one page
  // on, and pages are a power of two from 4 KiB to 64 KiB.
  const std::uint32_t kMagic = 0xBEEFC0DE;
  bool ours = false;
  for (off_t at = 0; !ours && at <= 65536; at = at == 0 ? 4096 : at * 2) {
    std::uint32_t magic = 0;
    ssize_t n;
    do n = ::pread(fd, &magic, sizeof magic, at + 16);
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof magic) && magic == kMagic) ours = true;
  }
  ::close(fd);
  return ours ? RefusedFile::kDamaged : RefusedFile::kForeign;
}

}  // namespace lkup_tool
