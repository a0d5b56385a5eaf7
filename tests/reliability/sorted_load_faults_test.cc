// I/O errors injected into each file call of lkup load in turn, while the
// load goes through sorted runs in a temporary file (RECMGR_SORT_MEMORY):
// for N = 1, 2, ... the Nth counted open or write fails (once, or from then
// on).  A failing run only sends the load the ordinary way; every other
// failure ends it with the file as it was.  Either way the file checks
// clean afterwards, holds nothing or everything, and no temporary file is
// left.  Runs the tool under an LD_PRELOAD shim, so it is kept out of
// sanitizer builds.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_checks.h"
#include "tool_run.h"

namespace reliability {
namespace {

struct FaultCase {
  const char* mode;  // once | persist
  int error;
};

std::string EntryLines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    int v = int((long(i) * 7919) % 2500);
    char id[16];
    std::snprintf(id, sizeof id, "%010d", 1000000 + v % 40);
    out += "語" + std::to_string(v) + "\t" + "NVA"[v % 3] + "\t" + id + "\tpart," +
           std::to_string(i) + "\n";
  }
  return out;
}

bool AnySortingName(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".sorting.") != std::string::npos) return true;
  return false;
}

class SortedLoadFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SortedLoadFaultTest, EveryFaultLoadsAllOrNothingAndLeavesNoRuns) {
  const FaultCase& c = GetParam();
  TempDir inputs;
  const std::string input = inputs.File("entries.tsv");
  std::ofstream(input, std::ios::binary) << EntryLines(3000);
  std::string full;
  {
    TempDir dir;
    const std::string file = dir.File("whole.ent");
    ASSERT_EQ(RunTool({"create", "-q", file}).status, 0);
    ASSERT_EQ(RunTool({"load", "-q", file, input}).status, 0);
    full = RunTool({"dump", file}).out;
  }
  long loaded = 0, refused = 0, n = 1;
  for (; n <= 400; ++n) {
    TempDir dir;
    const std::string file = dir.File("faults.ent");
    ASSERT_EQ(RunTool({"create", "-q", file}).status, 0);
    const std::string log = dir.path() + ".log";
    std::filesystem::remove(log);
    ToolOptions options;
    options.env = {std::string("LD_PRELOAD=") + RELIABILITY_SHIM_PATH,
                   "RELFAULT_DIR=" + dir.path(),
                   "RELFAULT_CALLS=open,write",
                   "RELFAULT_NTH=" + std::to_string(n),
                   std::string("RELFAULT_MODE=") + c.mode,
                   "RELFAULT_ERRNO=" + std::to_string(c.error),
                   "RELFAULT_LOG=" + log,
                   "RECMGR_SORT_MEMORY=20000"};
    ToolResult r = RunTool({"load", "-q", "--progress", "never", file, input}, options);
    std::ifstream faults_log(log);
    const bool faulted = faults_log.peek() != std::ifstream::traits_type::eof();
    std::filesystem::remove(log);
    const std::string what = "N=" + std::to_string(n) + ": exit " + std::to_string(r.status) +
                             ": " + r.err.substr(0, 300);
    EXPECT_TRUE(r.status == 0 || r.status == 3) << what;
    const std::string now = RunTool({"dump", file}).out;
    if (r.status == 0) {
      EXPECT_TRUE(now == full) << what;
      ++loaded;
    } else {
      EXPECT_EQ(now, "") << what;
      // Said of a load that began; a failed open says what failed.
      EXPECT_TRUE(r.err.find("is unchanged") != std::string::npos ||
                  r.err.rfind("lkup: open ", 0) == 0)
          << what;
      ++refused;
    }
    EXPECT_EQ(RunTool({"check", file}).status, 0) << what;
    EXPECT_FALSE(AnySortingName(dir.path())) << what;
    if (::testing::Test::HasFailure() || !faulted) break;
  }
  EXPECT_LT(n, 400) << "still injecting after 400 runs";
  EXPECT_GT(refused, 0);  // some fault hit the file itself
  EXPECT_GT(loaded, 0);   // and some only a run (or nothing at all)
}

INSTANTIATE_TEST_SUITE_P(Faults, SortedLoadFaultTest,
                         ::testing::Values(FaultCase{"once", EIO}, FaultCase{"persist", ENOSPC}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.mode) +
                                  (info.param.error == EIO ? "_EIO" : "_ENOSPC");
                         });

}  // namespace
}  // namespace reliability
