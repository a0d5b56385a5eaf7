// The operator's backups of a file kept in PostgreSQL, beside a load that
// commits: against the throw-away server that CTest starts for recmgr's
// PostgreSQL tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "pg_test_server.h"
#include "tool_run.h"

namespace reliability {
namespace {

size_t Lines(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

// Entry lines first..first+count-1 (suffix tells a later load's apart);
// spread over the key order when step > 1.
std::string EntryLines(uint32_t count, uint32_t step, const char* suffix) {
  std::string text;
  for (uint32_t i = 0; i < count; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "entry-%07u%s\tA\tx\n", i * step + 1, suffix);
    text += line;
  }
  return text;
}

class OperatorPgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RECMGR_USE_PG_TEST_SERVER();
    file_ = Name("dict");
    ASSERT_EQ(RunTool({"create", file_}).status, 0);
    ToolOptions o;
    o.input = EntryLines(kBefore, 1, "");
    ToolResult r = RunTool({"load", "-q", file_}, o);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // A name no other test process uses.
  static std::string Name(const std::string& base) {
    return "postgresql:operator_" + std::to_string(getpid()) + "_" + base;
  }
  static constexpr uint32_t kBefore = 20000, kAdded = 2000;
  std::string file_;
};

// While loads commit entries spread over the whole key order, each in one
// transaction, every dump holds the file as it was between two of them,
// never a mix.
TEST_F(OperatorPgTest, DumpsBesideCommittingLoadsHoldOneState) {
  constexpr int kLoads = 3;
  std::atomic<int> loaded{0};
  std::vector<size_t> dumped[2];
  std::vector<std::thread> backups;
  for (auto& counts : dumped) {
    backups.emplace_back([&] {
      // Back to back until a round after the last load's end.
      for (bool last = false; !last;) {
        last = loaded == kLoads;
        ToolResult d = RunTool({"dump", file_});
        EXPECT_EQ(d.status, 0) << d.err;
        if (d.status == 0) counts.push_back(Lines(d.out));
      }
    });
  }
  for (int load = 0; load < kLoads; ++load) {
    ToolOptions o;
    o.input = EntryLines(kAdded, kBefore / kAdded, std::string(size_t(load + 1), '+').c_str());
    ToolResult r = RunTool({"load", "-q", file_}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    ++loaded;
  }
  for (std::thread& t : backups) t.join();
  for (const auto& counts : dumped) {
    ASSERT_FALSE(counts.empty());
    for (size_t n : counts) {
      EXPECT_GE(n, kBefore);
      EXPECT_EQ((n - kBefore) % kAdded, 0u) << n;
    }
    EXPECT_EQ(counts.back(), kBefore + kLoads * kAdded);
  }
}

}  // namespace
}  // namespace reliability
