// lkup load into an empty file, which builds each index in key order (the
// record manager's sorted load), beside a load the ordinary way (into a
// file that holds its first entry already): the same dumps byte for byte
// along every key, with the entries held in memory and through sorted runs
// in temporary files (RECMGR_SORT_MEMORY); a load killed or interrupted at
// any moment leaves the file as it was, or loaded whole, and no temporary
// file behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "file_checks.h"
#include "tool_run.h"

namespace reliability {
namespace {

// Text-format lines: a text (key 0), a kind and an id (keys 1 and 2), a
// variable part.  distinct: how many values each key takes, in an order
// unlike the lines'.
std::string EntryLines(int n, int distinct) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    int v = int((long(i) * 7919) % distinct);
    char id[16];
    std::snprintf(id, sizeof id, "%010d", 1000000 + v);
    out += (i % 2 ? "語" : "ご") + std::to_string(v) + std::string(size_t(v % 4), 'x') + "\t" +
           "NVA"[v % 3] + "\t" + id + "\tpart," + std::to_string(i) + "\n";
  }
  return out;
}

std::string WriteInput(const TempDir& dir, const std::string& name, const std::string& text) {
  std::string path = dir.File(name);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The dumps along each key, in both formats.
std::string Dumps(const std::string& file) {
  std::string out;
  for (const char* key : {"0", "1", "2"}) {
    for (const char* format : {"tsv", "export"}) {
      ToolResult r = RunTool({"dump", file, "--key", key, "--format", format});
      EXPECT_EQ(r.status, 0) << r.err;
      out += r.out + "--\n";
    }
  }
  return out;
}

// Names the sorted load's temporary files would have in dir.
std::vector<std::string> Leftovers(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().find(".sorting.") != std::string::npos)
      out.push_back(e.path().filename().string());
  return out;
}

class SortedToolLoadTest : public ::testing::Test {
 protected:
  std::string Fresh(const std::string& name) {
    std::string file = dir_.File(name);
    std::filesystem::remove(file);
    std::filesystem::remove(file + "-lock");
    EXPECT_EQ(RunTool({"create", "-q", file}).status, 0);
    return file;
  }
  TempDir dir_;
};

TEST_F(SortedToolLoadTest, DumpsAsTheOrdinaryLoadsByteForByte) {
  struct Case {
    const char* what;
    std::string lines;
    const char* sort_memory;  // "": the usual bound
  } cases[] = {
      {"dictionary-like", EntryLines(5000, 3700), ""},
      {"duplicates on every key", EntryLines(3000, 5), ""},
      {"through sorted runs", EntryLines(5000, 3700), "40000"},
      {"duplicates on every key, through sorted runs", EntryLines(3000, 5), "30000"},
      {"through sorted runs longer than a read buffer", EntryLines(20000, 15000), "600000"},
  };
  for (const Case& c : cases) {
    const std::string first_line = c.lines.substr(0, c.lines.find('\n') + 1);
    const std::string input = WriteInput(dir_, "all.tsv", c.lines);
    const std::string first = WriteInput(dir_, "first.tsv", first_line);
    const std::string rest = WriteInput(dir_, "rest.tsv", c.lines.substr(first_line.size()));
    ToolOptions options;
    if (*c.sort_memory) options.env = {std::string("RECMGR_SORT_MEMORY=") + c.sort_memory};

    const std::string sorted = Fresh("sorted.ent");
    ToolResult r = RunTool({"load", "-q", sorted, input}, options);
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
    const std::string ordinary = Fresh("ordinary.ent");
    ASSERT_EQ(RunTool({"load", "-q", ordinary, first}).status, 0) << c.what;
    r = RunTool({"load", "-q", ordinary, rest}, options);
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;

    std::string dumps = Dumps(sorted);
    EXPECT_TRUE(dumps == Dumps(ordinary)) << c.what;
    EXPECT_GT(dumps.size(), c.lines.size() * 3) << c.what;
    EXPECT_EQ(RunTool({"check", sorted}).status, 0) << c.what;
    EXPECT_EQ(Leftovers(dir_), std::vector<std::string>()) << c.what;
  }
}

// A bad line late in the input, after runs were written, loads nothing and
// leaves no runs behind; the message names the line as before.
TEST_F(SortedToolLoadTest, ABadLineAfterTheRunsLoadsNothing) {
  std::string lines = EntryLines(4000, 3000) + "text\tAB\t1\n";
  const std::string input = WriteInput(dir_, "bad.tsv", lines);
  const std::string file = Fresh("bad.ent");
  ToolOptions options;
  options.env = {"RECMGR_SORT_MEMORY=20000"};
  ToolResult r = RunTool({"load", "-q", file, input}, options);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("line 4001"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("is unchanged"), std::string::npos) << r.err;
  EXPECT_EQ(RunTool({"dump", file}).out, "");
  EXPECT_EQ(Leftovers(dir_), std::vector<std::string>());
}

// Killed (SIGKILL) or interrupted (SIGINT, Ctrl-C) at moments spread over
// a load through sorted runs: the file holds nothing or everything, checks
// clean, and no temporary file is left.
TEST_F(SortedToolLoadTest, AKilledOrInterruptedLoadLeavesTheFileAsItWasAndNoRunsBehind) {
  const std::string lines = EntryLines(40000, 30000);
  const std::string input = WriteInput(dir_, "big.tsv", lines);
  const std::vector<std::string> env = {"RECMGR_SORT_MEMORY=300000"};
  // How long a whole load takes, and what it leaves.
  const std::string whole = Fresh("whole.ent");
  const auto start = std::chrono::steady_clock::now();
  ToolOptions options;
  options.env = env;
  ASSERT_EQ(RunTool({"load", "-q", whole, input}, options).status, 0);
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string full = RunTool({"dump", whole}).out;
  ASSERT_FALSE(full.empty());
  int emptied = 0;
  for (int signal : {SIGKILL, SIGINT}) {
    for (int eighth = 0; eighth <= 8; ++eighth) {
      const std::string what =
          std::string(signal == SIGKILL ? "killed" : "interrupted") + " at " +
          std::to_string(eighth) + "/8 of the load";
      const std::string file = Fresh("stopped.ent");
      ChildOptions child_options;
      child_options.env = env;
      Child load(LKUP_TOOL_PATH, {"load", "-q", "--progress", "never", file, input},
                 child_options);
      ASSERT_TRUE(load.started());
      std::this_thread::sleep_for(took * eighth / 8);
      load.Kill(signal);
      load.Wait();
      const std::string now = RunTool({"dump", file}).out;
      EXPECT_TRUE(now.empty() || now == full) << what << ": " << now.size() << " bytes";
      emptied += now.empty();
      EXPECT_EQ(RunTool({"check", file}).status, 0) << what;
      EXPECT_EQ(Leftovers(dir_), std::vector<std::string>()) << what;
    }
  }
  EXPECT_GT(emptied, 0);  // some stop came before the commit
}

}  // namespace
}  // namespace reliability
