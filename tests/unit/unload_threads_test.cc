// A program that unloads the library while the record manager's own thread
// (which ends idle read transactions) is still running goes on without a
// fault: the record manager keeps itself loaded once it starts a thread.
// Loads the real shared library, reads a new file once (which keeps a read
// transaction and starts the thread), closes, unloads, and lives past the
// thread's next tick.
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "lkup.h"

namespace {

template <typename F>
F Find(void* library, const char* name) {
  return reinterpret_cast<F>(dlsym(library, name));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: unload_threads_test LIBRARY DIRECTORY\n");
    return 2;
  }
  const std::string file = std::string(argv[2]) + "/unload-threads.dat";
  unlink(file.c_str());
  unlink((file + "-lock").c_str());
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  auto create = Find<decltype(&LKUP_Create)>(library, "LKUP_Create");
  auto open = Find<decltype(&LKUP_Open)>(library, "LKUP_Open");
  auto close = Find<decltype(&LKUP_Close)>(library, "LKUP_Close");
  auto stop = Find<decltype(&LKUP_Stop)>(library, "LKUP_Stop");
  auto find5 = Find<decltype(&LKUP_Find5)>(library, "LKUP_Find5");
  if (!create || !open || !close || !stop || !find5) return 2;
  // On a thread of its own, which ends before the unload: the library's
  // thread-exit handlers would otherwise keep it loaded for the main thread.
  int32_t status = -1;
  std::thread([&] {
    PositionBlock block;
    memset(&block, 0, sizeof block);
    status = create(file.c_str());
    if (status == 0) status = open(file.c_str(), &block);
    if (status != 0) return;
    find5(&block, "A", "V");
    close(&block);
    stop();
  }).join();
  if (status != 0) return 2;
  dlclose(library);
  usleep(700 * 1000);  // past the thread's next two ticks
  unlink(file.c_str());
  unlink((file + "-lock").c_str());
  printf("alive after the unload\n");
  return 0;
}
