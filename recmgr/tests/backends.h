// backends.h - running one test on every backend: a file name of each
// kind, and the set-up the PostgreSQL backend needs (the throw-away server
// that CTest starts).  The same suites, built with the in-memory backend
// (RECMGR_TEST_IN_MEMORY), run on that one alone.  A backend that passes these suites keeps the
// promise of the same statuses, key order and positions as the others.
#ifndef RECMGR_TEST_BACKENDS_H
#define RECMGR_TEST_BACKENDS_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "pg_test_server.h"
#include "test_util.h"

namespace recmgr_test {

enum class Backend { kLmdb, kPostgres, kMemory };

// What the suites that run on every backend are instantiated with.
#ifdef RECMGR_TEST_IN_MEMORY
inline const Backend kEveryBackend[] = {Backend::kMemory};
#else
inline const Backend kEveryBackend[] = {Backend::kLmdb, Backend::kPostgres};
#endif

inline const char* BackendName(Backend b) {
  switch (b) {
    case Backend::kLmdb:
      return "lmdb";
    case Backend::kPostgres:
      return "postgresql";
    case Backend::kMemory:
      return "memory";
  }
  return "?";
}
inline void PrintTo(Backend b, std::ostream* os) { *os << BackendName(b); }
inline std::string ParamName(const ::testing::TestParamInfo<Backend>& info) {
  return BackendName(info.param);
}

// Names files for one backend: a path in a scratch directory, a table of
// the test server named after the process, so that runs never meet, or a
// file of the in-memory backend.
class FileNames {
 public:
  explicit FileNames(Backend b) : backend_(b) {}
  std::string operator()(const std::string& base) const {
    if (backend_ == Backend::kLmdb) return dir_.File(base + ".dat");
    static int counter = 0;
    if (backend_ == Backend::kMemory) return "memory:" + std::to_string(++counter) + "_" + base;
    return "postgresql:conf_" + std::to_string(getpid()) + "_" + std::to_string(++counter) + "_" +
           base;
  }
  const ScratchDir& dir() const { return dir_; }

 private:
  Backend backend_;
  ScratchDir dir_;
};

// In SetUp: the set-up the backend needs (RECMGR_USE_PG_TEST_SERVER).
#define RECMGR_USE_BACKEND(backend)                                                  \
  do {                                                                               \
    if ((backend) == ::recmgr_test::Backend::kPostgres) RECMGR_USE_PG_TEST_SERVER(); \
  } while (0)

}  // namespace recmgr_test

#endif  // RECMGR_TEST_BACKENDS_H
