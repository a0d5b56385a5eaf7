// Several processes insert into one file at once: each waits its turn for
// the writer lock, none sees a failure, and every record is there once; a
// writer that is done gives the lock up at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <memory>

#include "child_process.h"
#include "entry_records.h"
#include "file_checks.h"

namespace reliability {
namespace {

TEST(MultiProcessTest, ConcurrentWritersAllSucceedAndEveryRecordIsThereOnce) {
  const int processes = static_cast<int>(EnvNumber("LKUP_REL_PROCESSES", 4));
  const uint32_t per_process = static_cast<uint32_t>(EnvNumber("LKUP_REL_PROCESS_INSERTS", 150));
  TempDir dir;
  const std::string file = dir.File("shared.ent");
  MakeEntryFile(file, {}, true);

  std::vector<std::unique_ptr<Child>> children;
  for (int p = 0; p < processes; ++p)
    children.push_back(std::make_unique<Child>(std::vector<std::string>{
        "insert", file, std::to_string((p + 1) * 100000), std::to_string(per_process)}));
  std::vector<uint32_t> acknowledged;
  int calls = 0;
  for (auto& child : children) {
    ASSERT_TRUE(child->started());
    Report report;
    while (child->ReadReport(&report)) {
      ++calls;
      EXPECT_EQ(report.status, 0) << "report for " << report.id;
      if (report.status == 0 && report.id <= kMaxEntryId) acknowledged.push_back(report.id);
    }
    const int wait_status = child->Wait();
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0)
        << DescribeWait(wait_status);
  }
  EXPECT_EQ(acknowledged.size(), static_cast<size_t>(processes) * per_process);
  EXPECT_EQ(ExpectExactly(ReadBack(file, acknowledged), acknowledged), "");
  std::printf("multi-process test: %d processes, %zu inserts, %d calls, all status 0\n", processes,
              acknowledged.size(), calls);
}

// A process that inserted and keeps the file open holds no writer lock:
// another process's inserts go through at once, not 85 after the wait's
// bound, and the first can insert again after them.
TEST(MultiProcessTest, AWriterThatIsDoneHoldsNoLock) {
  TempDir dir;
  const std::string file = dir.File("done.ent");
  MakeEntryFile(file, {});
  PositionBlock block;
  std::memset(&block, 0, sizeof block);
  ASSERT_EQ(LKUP_Open(file.c_str(), &block), 0);
  const std::vector<unsigned char> first = MakeEntry(1), last = MakeEntry(2);
  ASSERT_EQ(LKUP_Insert(&block, first.data(), static_cast<uint32_t>(first.size())), 0);
  Child other({"insert", file, "100", "2"});
  ASSERT_TRUE(other.started());
  Report report;
  while (other.ReadReport(&report)) EXPECT_EQ(report.status, 0) << "the other's call " << report.id;
  EXPECT_EQ(other.Wait(), 0);
  ASSERT_EQ(LKUP_Insert(&block, last.data(), static_cast<uint32_t>(last.size())), 0);
  ASSERT_EQ(LKUP_Close(&block), 0);
  LKUP_Stop();
  EXPECT_EQ(ExpectExactly(ReadBack(file), {1, 2, 100, 101}), "");
}

// Writers go on while another writer of the same file is killed again and
// again, possibly holding LMDB's writer lock: the lock passes on to the
// survivors (a robust mutex), and no survivor sees a failure.
TEST(MultiProcessTest, KilledWriterDoesNotStopTheOthers) {
  const int kills = static_cast<int>(EnvNumber("LKUP_REL_PROCESS_KILLS", 20));
  TempDir dir;
  const std::string file = dir.File("shared.ent");
  MakeEntryFile(file, {}, true);
  std::vector<std::unique_ptr<Child>> steady;
  for (int p = 0; p < 2; ++p)
    steady.push_back(std::make_unique<Child>(
        std::vector<std::string>{"insert", file, std::to_string((p + 1) * 100000), "1500"}));
  std::vector<uint32_t> acknowledged, maybe;
  for (int k = 0; k < kills; ++k) {
    const uint32_t first = 500000 + static_cast<uint32_t>(k) * 1000;
    Child victim({"insert", file, std::to_string(first), "999"});
    Report report;
    uint32_t reported = 0;
    const uint32_t wait_for = 1 + static_cast<uint32_t>(k * 7 % 13);
    while (reported < wait_for && victim.ReadReport(&report)) {
      ASSERT_EQ(report.status, 0) << "victim " << k << ", call " << report.id;
      if (report.id <= kMaxEntryId) {
        acknowledged.push_back(report.id);
        ++reported;
      }
    }
    victim.Kill(SIGKILL);
    while (victim.ReadReport(&report)) {
      ASSERT_EQ(report.status, 0) << "victim " << k << ", call " << report.id;
      if (report.id <= kMaxEntryId) {
        acknowledged.push_back(report.id);
        ++reported;
      }
    }
    victim.Wait();
    maybe.push_back(first + reported);
  }
  int calls = 0;
  for (auto& child : steady) {
    Report report;
    while (child->ReadReport(&report)) {
      ++calls;
      EXPECT_EQ(report.status, 0) << "survivor's call " << report.id;
      if (report.status == 0 && report.id <= kMaxEntryId) acknowledged.push_back(report.id);
    }
    const int wait_status = child->Wait();
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0)
        << DescribeWait(wait_status);
  }
  EXPECT_EQ(ExpectExactly(ReadBack(file), acknowledged, maybe), "");
  std::printf(
      "multi-process test: %d writers killed beside 2 others, %zu inserts acknowledged, "
      "all there; the survivors' %d calls all gave 0\n",
      kills, acknowledged.size(), calls);
}

}  // namespace
}  // namespace reliability
