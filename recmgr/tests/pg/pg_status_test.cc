#include "pg/status.h"

#include <gtest/gtest.h>

#include "recmgr.h"

namespace recmgr::pg {
namespace {

TEST(PgStatus, SqlStateTable) {
  struct Case {
    const char* sqlstate;
    int16_t open, create, other;
  } cases[] = {
      {"23505", 5, 5, 5},     // unique violation
      {"55P03", 85, 85, 85},  // lock not available
      {"40P01", 85, 85, 85},  // deadlock
      {"40001", 85, 85, 85},  // serialization failure
      {"53100", 18, 18, 18},  // disk full
      {"53300", 20, 20, 20},  // too many connections
      {"57P01", 20, 20, 20},  // server shut down
      {"08006", 20, 20, 20},  // connection failure
      {"28P01", 20, 20, 20},  // bad password
      {"3D000", 20, 20, 20},  // no such database
      {"42501", 46, 25, 46},  // no privilege
      {"25006", 46, 25, 46},  // read-only server
      {"42P01", 12, 25, 12},  // no such table
      {"3F000", 12, 25, 12},  // no such schema
      {"XX000", 2, 25, 2},    // internal error
      {"22001", 2, 25, 2},    // anything else
      {"235", 2, 2, 2},       // malformed
      {"235050", 2, 2, 2},    // malformed
      {nullptr, 2, 2, 2},
  };
  for (const Case& c : cases) {
    const char* s = c.sqlstate ? c.sqlstate : "(null)";
    EXPECT_EQ(StatusFromSqlState(c.sqlstate, Context::kOpen), c.open) << s;
    EXPECT_EQ(StatusFromSqlState(c.sqlstate, Context::kCreate), c.create) << s;
    EXPECT_EQ(StatusFromSqlState(c.sqlstate, Context::kOther), c.other) << s;
  }
}

TEST(PgStatus, NoResultMeansInactive) {
  EXPECT_EQ(StatusFromResult(nullptr, nullptr, Context::kOther), RM_STATUS_INACTIVE);
}

}  // namespace
}  // namespace recmgr::pg
