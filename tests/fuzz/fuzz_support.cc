/*
 * Gives the fuzz targets a private directory that is removed at exit, fresh copies of a prepared
 * file, and a silent standard output.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz_input.h"

std::string FuzzScratchDirectory(const char* name) {
  struct stat st;
  const char* env = getenv("TMPDIR");
  const std::string base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm"
                           : env && *env                                     ? env
                                                                             : "/tmp";
  // Static, so that the captureless exit handler can reach it; it holds one path, so call this
  // once per process.
  static std::string made;  // removed at exit: /dev/shm is memory
  std::string pattern = base + "/" + name + "-XXXXXX";
  if (!mkdtemp(pattern.data())) abort();
  made = pattern;
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(made, ignored);
  });
  return pattern;
}

void FuzzCopyFile(const std::string& src, const std::string& dst) {
  std::ifstream in(src, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string tmp = dst + ".copy";
  {
    // The inner scope closes the stream, flushing it, before the rename puts the copy in place.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  if (rename(tmp.c_str(), dst.c_str()) != 0) abort();
  unlink((dst + "-lock").c_str());
}

void FuzzSilenceStdout() {
  // Lines already buffered must go out before descriptor 1 is redirected.
  fflush(stdout);
  const int fd = open("/dev/null", O_WRONLY);
  if (fd >= 0) {
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
}
