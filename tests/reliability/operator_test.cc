// The operator's tools beside other processes: a load that waits for
// another writer, or a reader without write access, a bounded while and
// says what it waited for; a load refusing an endless line with bounded
// memory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "entry_records.h"
#include "file_checks.h"
#include "tool_run.h"

namespace reliability {
namespace {

const std::string kEntryLine = "operator\tA\tx\n";

class OperatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.File("dict.ent");
    MakeEntryFile(file_, IdRange(1, 50));
  }
  TempDir dir_;
  std::string file_;
};

// A load beside a process that holds a transaction open gives up once its
// bound has passed, with exit 3 and the reason, and changes nothing.
TEST_F(OperatorTest, LoadWaitsForAWriterAtMostItsBoundThenSaysWhatHeldIt) {
  Child holder({"hold", file_, "1000", "5", "60"});
  Report report;
  // The open, the first transaction, its end, then the second, held open.
  for (uint32_t id : {kReportOpen, kReportBegin, kReportEnd, kReportBegin}) {
    ASSERT_TRUE(holder.ReadReport(&report, 10000));
    ASSERT_EQ(report.id, id);
    ASSERT_EQ(report.status, 0);
  }
  struct Case {
    std::string wait;
    double at_most;  // seconds, far below the holder's 60
  } cases[] = {{"0", 3}, {"1", 4}};
  for (const Case& c : cases) {
    ToolOptions o;
    o.input = kEntryLine;
    ToolResult r = RunTool({"load", "--wait", c.wait, file_}, o);
    EXPECT_EQ(r.status, 3) << c.wait << ": " << r.err;
    EXPECT_LT(r.seconds, c.at_most) << c.wait;
    EXPECT_NE(r.err.find("gave up after waiting " + c.wait + " s: " + file_ +
                         " is in use (status 85): another process has been writing the file"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("nothing was loaded; " + file_ + " is unchanged"), std::string::npos);
  }
  holder.Kill(SIGKILL);
  holder.Wait();
  EXPECT_EQ(ExpectExactly(ReadBack(file_), IdRange(1, 50), IdRange(1000, 5)), "");
}

// A reader without write access that has the file open, between its
// calls, does not hold a load up at all.  Root makes the file; nobody
// reads it.
TEST_F(OperatorTest, LoadBesideAnIdleReaderWithoutWriteAccessGoesOnAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to read as another user";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  Child reader({"read", file_, "60"}, ChildOptions{{}, -1, true});
  Report report;
  ASSERT_TRUE(reader.ReadReport(&report, 10000));
  ASSERT_EQ(report.id, kReportOpen);
  ASSERT_EQ(report.status, 0);
  ToolOptions o;
  o.input = kEntryLine;
  ToolResult r = RunTool({"load", "--wait", "0", file_}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  reader.Kill(SIGKILL);
  reader.Wait();
  EXPECT_EQ(ReadBack(file_).records, 51u);
}

// A line longer than any entry's is refused as soon as it passes the
// bound: the load reads little of an endless line and holds little memory.
// The longest loadable line still loads.
TEST_F(OperatorTest, LoadRefusesAnEndlessLineAtTheBoundWithBoundedMemory) {
  ToolOptions endless;
  endless.endless_input = 512ull << 20;
  ToolResult r = RunTool({"load", file_}, endless);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("line 1: line too long"), std::string::npos) << r.err;
  EXPECT_LT(r.input_written, 8ull << 20);
  EXPECT_LT(r.max_rss_kb, 200 * 1024);

  std::string longest;
  for (int i = 0; i < 200; ++i) longest += "\\x41";
  longest += "\tA\t";
  for (int i = 0; i < 13; ++i) longest += "\\x42";
  longest += "\t";
  for (int i = 0; i < 3710; ++i) longest += "\\x01";
  longest += "\r\n";
  ToolOptions o;
  o.input = longest;
  r = RunTool({"load", file_}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadBack(file_).records, 51u);
}

}  // namespace
}  // namespace reliability
