// posix_compat.h - the few POSIX calls recmgr's suites (recmgr/tests)
// make that mingw's C library lacks, so that the suites build for Windows
// unchanged: forced into their cross build (-include), nowhere else.
#ifndef LKUP_WINDOWS_TESTS_POSIX_COMPAT_H
#define LKUP_WINDOWS_TESTS_POSIX_COMPAT_H

#ifdef __cplusplus
#include <cstdlib>
#include <cstring>
#include <direct.h>
#include <io.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name) != nullptr) return 0;
  return _putenv_s(name, value);
}
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
// The template's XXXXXX made unique, and the directory made.
inline char* mkdtemp(char* tmpl) {
  if (_mktemp_s(tmpl, std::strlen(tmpl) + 1) != 0) return nullptr;
  return _mkdir(tmpl) == 0 ? tmpl : nullptr;
}
#endif

#endif  // LKUP_WINDOWS_TESTS_POSIX_COMPAT_H
