// process.cc - the process and its threads on POSIX systems.
#include "platform/process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

namespace recmgr {
namespace platform {
namespace {

// A thread_local object's destructor runs when its thread ends, the main
// thread's at exit, in the reverse order of construction.
class ThreadExitCalls {
 public:
  ~ThreadExitCalls() {
    // A handler may register another; run until none is left.
    while (!calls_.empty()) {
      std::pair<void (*)(void*), void*> call = calls_.back();
      calls_.pop_back();
      call.first(call.second);
    }
  }
  void Add(void (*fn)(void*), void* arg) { calls_.emplace_back(fn, arg); }

 private:
  std::vector<std::pair<void (*)(void*), void*>> calls_;
};

}  // namespace

void KeepLibraryLoaded() {
  static const bool kept = [] {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&KeepLibraryLoaded), &info) == 0 ||
        info.dli_fname == nullptr)
      return false;
    // The copy already loaded, made undeletable; the handle is never closed.
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
  }();
  (void)kept;
}

uint64_t ProcessId() { return uint64_t(::getpid()); }

bool ProcessAlive(uint64_t pid) {
  if (pid == 0 || pid > uint64_t(INT32_MAX)) return false;
  return ::kill(pid_t(pid), 0) == 0 || errno != ESRCH;
}

void AtFork(void (*prepare)(), void (*parent)(), void (*child)()) {
  pthread_atfork(prepare, parent, child);
}

void AtThreadExit(void (*fn)(void*), void* arg) {
  thread_local ThreadExitCalls calls;
  calls.Add(fn, arg);
}

const std::string& BootIdentity() {
  static const std::string boot = [] {
    char text[40] = {};
    int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t n = ::read(fd, text, sizeof text - 1);
      (void)n;
      ::close(fd);
    }
    return std::string(text);
  }();
  return boot;
}

}  // namespace platform
}  // namespace recmgr
