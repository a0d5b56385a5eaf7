// backends.h - running one test on every backend: a file name of each
// kind, and the set-up the PostgreSQL backend needs (the throw-away server
// that CTest starts).  A backend that passes these suites keeps the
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

enum class Backend { kLmdb, kPostgres };

inline const char* BackendName(Backend b) { return b == Backend::kLmdb ? "lmdb" : "postgresql"; }
inline void PrintTo(Backend b, std::ostream* os) { *os << BackendName(b); }
inline std::string ParamName(const ::testing::TestParamInfo<Backend>& info) {
  return BackendName(info.param);
}

// Names files for one backend: a path in a scratch directory, or a table
// of the test server named after the process, so that runs never meet.
class FileNames {
 public:
  explicit FileNames(Backend b) : backend_(b) {}
  std::string operator()(const std::string& base) const {
    if (backend_ == Backend::kLmdb) return dir_.File(base + ".dat");
    static int counter = 0;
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
