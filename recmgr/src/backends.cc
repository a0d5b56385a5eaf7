// backends.cc - which backend keeps a file: a name that begins with
// "postgresql:" names a file in a PostgreSQL database, any other a path
// (or, in a test that put one behind the seam, a file of the test's own
// backend).
#include <cstring>
#include <string>

#include "lmdb/backend.h"
#include "storage.h"
#ifdef RECMGR_WITH_POSTGRES
#include "pg/backend.h"
#include "pg/name.h"
#endif

namespace recmgr {
namespace {

struct TestBackend {
  std::string prefix;
  Backend* backend = nullptr;
};

TestBackend& TheTestBackend() {
  static TestBackend test;
  return test;
}

}  // namespace

void UseTestBackend(const char* prefix, Backend* backend) {
  TheTestBackend() = TestBackend{prefix, backend};
}

Backend& BackendFor(const char* name) {
  const TestBackend& test = TheTestBackend();
  if (test.backend != nullptr && name != nullptr &&
      std::strncmp(name, test.prefix.c_str(), test.prefix.size()) == 0)
    return *test.backend;
#ifdef RECMGR_WITH_POSTGRES
  if (name != nullptr && pg::IsPgFileName(name)) return pg::PgBackend();
#else
  (void)name;
#endif
  return LmdbBackend();
}

}  // namespace recmgr
