// pg_test_server.h - how a test process reaches the throw-away PostgreSQL
// server that CTest starts (tests/pg-server.sh, fixture "recmgr_pg").
//
// CTest sets RECMGR_PG_TEST to the server's directory; the libpq settings
// that reach it are in libpq.env there.  Call before any thread starts.
#ifndef RECMGR_PG_TEST_SERVER_H
#define RECMGR_PG_TEST_SERVER_H

#include <cstdlib>
#include <fstream>
#include <string>

namespace recmgr_test {

enum class PgServer { kReady, kAbsent, kBroken };

// Points libpq's environment at the test server.  kAbsent: no server was
// started for this test (skip); kBroken: one was meant to be, but its
// settings cannot be read (fail).  *why says which.
inline PgServer UsePgTestServer(std::string* why) {
  const char* dir = std::getenv("RECMGR_PG_TEST");
  if (dir == nullptr || *dir == '\0') {
    *why =
        "no PostgreSQL test server: run through CTest, whose fixture "
        "starts one when Debian's postgresql is installed";
    return PgServer::kAbsent;
  }
  std::ifstream in(std::string(dir) + "/libpq.env");
  if (!in) {
    *why = std::string("cannot read ") + dir +
           "/libpq.env (did the "
           "recmgr_pg_server_start test fail?)";
    return PgServer::kBroken;
  }
  unsetenv("PGSERVICE");
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
  }
  return PgServer::kReady;
}

}  // namespace recmgr_test

// In a test's SetUp: points libpq at the test server, or skips the test
// (no server was started for it) or fails it (one was, but is unusable).
#define RECMGR_USE_PG_TEST_SERVER()                  \
  do {                                               \
    std::string why_;                                \
    switch (::recmgr_test::UsePgTestServer(&why_)) { \
      case ::recmgr_test::PgServer::kReady:          \
        break;                                       \
      case ::recmgr_test::PgServer::kAbsent:         \
        GTEST_SKIP() << why_;                        \
      case ::recmgr_test::PgServer::kBroken:         \
        FAIL() << why_;                              \
    }                                                \
  } while (0)

#endif  // RECMGR_PG_TEST_SERVER_H
