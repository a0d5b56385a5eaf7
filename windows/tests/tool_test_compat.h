// tool_test_compat.h - fmemopen, which the tool's unit tests
// (tools/lkup/tests/core_test.cc) read their inputs through and mingw's C
// library lacks: a temporary file holding the bytes.  Forced into their
// cross build (-include), nowhere else.
#ifndef LKUP_WINDOWS_TESTS_TOOL_TEST_COMPAT_H
#define LKUP_WINDOWS_TESTS_TOOL_TEST_COMPAT_H

#ifdef __cplusplus
#include <cstdio>

inline std::FILE* fmemopen(void* bytes, std::size_t size, const char*) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return nullptr;
  if (std::fwrite(bytes, 1, size, file) != size) {
    std::fclose(file);
    return nullptr;
  }
  std::rewind(file);
  return file;
}
#endif

#endif  // LKUP_WINDOWS_TESTS_TOOL_TEST_COMPAT_H
