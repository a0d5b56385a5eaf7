// The operator's backups of a file kept in PostgreSQL, beside a load that
// commits: against the throw-away server that CTest starts for recmgr's
// PostgreSQL tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "file_checks.h"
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
  TempDir dir_;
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

// The backups of a shared file while loads commit: copies into another
// postgresql: name (by the server) and into a local file, each checking
// consistent and holding a state between two loads; at the end each holds
// the source's records byte for byte, and a local copy restores into
// postgresql: through its dump.
TEST_F(OperatorPgTest, CopiesBesideCommittingLoadsHoldOneStateAndRestore) {
  constexpr int kLoads = 3;
  std::atomic<int> loaded{0};
  std::vector<std::string> copies;
  std::thread backups([&] {
    for (int round = 0, after = 0; after < 1; ++round) {
      if (loaded == kLoads) ++after;
      for (const std::string& dest :
           {Name("copy" + std::to_string(round)), dir_.File("copy-" + std::to_string(round))}) {
        ToolResult c = RunTool({"copy", file_, dest});
        EXPECT_EQ(c.status, 0) << dest << ": " << c.err;
        if (c.status == 0) copies.push_back(dest);
      }
    }
  });
  for (int load = 0; load < kLoads; ++load) {
    ToolOptions o;
    o.input = EntryLines(kAdded, kBefore / kAdded, std::string(size_t(load + 1), '+').c_str());
    EXPECT_EQ(RunTool({"load", "-q", file_}, o).status, 0);
    ++loaded;
  }
  backups.join();
  ASSERT_GE(copies.size(), 4u);
  // Nothing is left of the names a local copy was made under.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename().string().find('.'), std::string::npos) << e.path();
  for (const std::string& copy : copies) {
    ToolResult c = RunTool({"check", copy});
    EXPECT_EQ(c.status, 0) << copy << ": " << c.out << c.err;
    ToolResult d = RunTool({"dump", copy});
    ASSERT_EQ(d.status, 0) << copy << ": " << d.err;
    const size_t n = Lines(d.out);
    EXPECT_GE(n, kBefore) << copy;
    EXPECT_EQ((n - kBefore) % kAdded, 0u) << copy << ": " << n;
  }
  // The last round began after the last load: the whole file, on every key.
  const std::string whole_pg = copies[copies.size() - 2], whole_local = copies.back();
  for (const char* key : {"0", "1", "2"}) {
    const std::string source = RunTool({"dump", "--format", "export", "--key", key, file_}).out;
    EXPECT_EQ(Lines(source), kBefore + kLoads * kAdded);
    EXPECT_EQ(RunTool({"dump", "--format", "export", "--key", key, whole_pg}).out, source) << key;
    EXPECT_EQ(RunTool({"dump", "--format", "export", "--key", key, whole_local}).out, source)
        << key;
  }
  // The server's copy goes on giving ids above those it copied.
  ToolOptions more;
  more.input = EntryLines(1, 1, "-new");
  ToolResult l = RunTool({"load", "-q", whole_pg}, more);
  EXPECT_EQ(l.status, 0) << l.err;
  // A copy never replaces a file, from either store.
  for (const auto& [from, there] : {std::pair{file_, whole_pg}, std::pair{file_, whole_local},
                                    std::pair{whole_local, whole_pg}}) {
    ToolResult r = RunTool({"copy", from, there});
    EXPECT_EQ(r.status, 3) << from << " " << there;
    EXPECT_NE(r.err.find("is there already"), std::string::npos) << r.err;
  }
  // The local backup restores into a new postgresql: name: consistent,
  // equal to the source on every key, taking new ids after it.
  const std::string restored = Name("restored");
  ToolResult r = RunTool({"copy", whole_local, restored});
  ASSERT_EQ(r.status, 0) << r.err;
  ToolResult c = RunTool({"check", restored});
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  for (const char* key : {"0", "1", "2"}) {
    EXPECT_EQ(RunTool({"dump", "--format", "export", "--key", key, restored}).out,
              RunTool({"dump", "--format", "export", "--key", key, whole_local}).out)
        << key;
  }
  l = RunTool({"load", "-q", restored}, more);
  EXPECT_EQ(l.status, 0) << l.err;
}

}  // namespace
}  // namespace reliability
