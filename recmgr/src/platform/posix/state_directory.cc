// state_directory.cc - the user's private directory on POSIX systems.
#include "platform/state_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace recmgr {
namespace platform {
namespace {

// A directory of our own that nobody else may enter or write.
bool PrivateDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

const std::string& StateDirectory() {
  static const std::string dir = [] {
    std::string path;
    const char* own = std::getenv("RECMGR_RUNTIME_DIR");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (own != nullptr && own[0] == '/')
      path = own;
    else if (runtime != nullptr && runtime[0] == '/' && PrivateDirectory(runtime))
      path = std::string(runtime) + "/recmgr";
    else
      path = "/tmp/recmgr-" + std::to_string(::geteuid());
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
    return PrivateDirectory(path) ? path : std::string();
  }();
  return dir;
}

char PathSeparator() { return '/'; }

}  // namespace platform
}  // namespace recmgr
