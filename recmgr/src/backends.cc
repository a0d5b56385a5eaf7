// backends.cc - which backend keeps a file: a name that begins with
// "postgresql:" names a file in a PostgreSQL database, any other a path
// (or, in a test that put one behind the seam, a file of the test's own
// backend).
#include <cstring>
#include <string>

#include "failure.h"
#include "lmdb/backend.h"
#include "pg/name.h"
#include "storage.h"
#ifdef RECMGR_WITH_POSTGRES
#include "pg/backend.h"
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

#ifndef RECMGR_WITH_POSTGRES
// A build without the PostgreSQL backend (Windows, or one configured
// without it) refuses such names, rather than taking one for a path
// (on NTFS, a stream of a file called "postgresql").
class NoPostgres : public Backend {
 public:
  Status Open(const char*, const OpenOptions&, std::shared_ptr<StorageFile>*) override {
    return Refuse();
  }
  Status Create(const char*, const FileSpec&, bool) override { return Refuse(); }
  Status CreateCopy(const char*, StorageFile&) override { return Refuse(); }

 private:
  static Status Refuse() {
    NoteFailure("this build of the record manager keeps no PostgreSQL files (postgresql: names)");
    return RM_STATUS_INVALID_FILE_NAME;
  }
};
#endif

}  // namespace

void UseTestBackend(const char* prefix, Backend* backend) {
  TheTestBackend() = TestBackend{prefix, backend};
}

Backend& BackendFor(const char* name) {
  const TestBackend& test = TheTestBackend();
  if (test.backend != nullptr && name != nullptr &&
      std::strncmp(name, test.prefix.c_str(), test.prefix.size()) == 0)
    return *test.backend;
  const bool pg_name = name != nullptr && pg::IsPgFileName(name);
#ifdef RECMGR_WITH_POSTGRES
  if (pg_name) return pg::PgBackend();
#else
  static NoPostgres no_postgres;
  if (pg_name) return no_postgres;
#endif
  return LmdbBackend();
}

}  // namespace recmgr
