// Lines still buffered in the process's standard output when the library
// is unloaded are written then.  Loads the real shared library with stdout
// fully buffered into a file, has it write one line, unloads it, and reads
// the file before the process flushes anything itself.  Also checks that
// loading and unloading make no record-manager call.
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "recording_requester.h"

namespace {

using InfoFunction = int32_t (*)(const char*, const void*);

std::string contents(int fd) {
  std::string out;
  char chunk[4096];
  ssize_t n;
  for (off_t at = 0; (n = pread(fd, chunk, sizeof chunk, at)) > 0; at += n)
    out.append(chunk, static_cast<size_t>(n));
  return out;
}

int fail(int saved_stdout, const char* what) {
  dup2(saved_stdout, 1);
  fprintf(stderr, "unload_flush_test: %s\n", what);
  _exit(1);  // no exit-time flush that could hide the fault
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: unload_flush_test LIBRARY\n");
    return 2;
  }
  char path[] = "/tmp/lkup-unload-XXXXXX";
  int file = mkstemp(path);
  if (file < 0) return 2;
  unlink(path);
  int saved_stdout = dup(1);
  fflush(stdout);
  dup2(file, 1);
  setvbuf(stdout, nullptr, _IOFBF, 4096);

  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return fail(saved_stdout, dlerror());
  auto info = reinterpret_cast<InfoFunction>(dlsym(library, "LKUP_Info"));
  if (info == nullptr) return fail(saved_stdout, "no LKUP_Info");
  unsigned char stat[32] = {};
  info("unload", stat);
  if (!contents(file).empty())
    return fail(saved_stdout, "stdout was not buffered; nothing to test");
  dlclose(library);

  std::string written = contents(file);
  if (written.compare(0, 17, "++++++++++ unload") != 0)
    return fail(saved_stdout, "the buffered lines were not written at unload");
  // Loading and unloading made no record-manager call (this program's
  // BTRCALL comes first in the lookup order, so it would have seen one).
  if (!recording::requester().calls().empty())
    return fail(saved_stdout, "loading or unloading called the record manager");
  dup2(saved_stdout, 1);
  _exit(0);
}
