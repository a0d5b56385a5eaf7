// process_test.cc - several processes on one file, a child killed in the
// middle of inserting (the other processes are process_helper.cc, started
// through child_process.h), and blocks that do not survive fork.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "process_records.h"
#include "test_util.h"

namespace {

using namespace recmgr_test;
using reliability::Child;
using reliability::Report;

bool Found(void* pb, int i) {
  unsigned char data[4000], key[256] = {};
  std::string t = ProcessText(i);
  std::memcpy(key, t.data(), t.size());
  uint32_t n = sizeof data;
  return BTRCALL(RM_OP_GET_EQUAL, pb, data, &n, key, 255, 0) == 0 && n == ProcessRecord(i).size();
}

// A record of the helper's fill (2,215 bytes), found by its key.
bool FoundFilled(void* pb, int i) {
  unsigned char data[4000], key[256] = {};
  std::string t = ProcessText(i);
  std::memcpy(key, t.data(), t.size());
  uint32_t n = sizeof data;
  return BTRCALL(RM_OP_GET_EQUAL, pb, data, &n, key, 255, 0) == 0 && n == 2215;
}

void ExpectConsistent(const std::string& file) {
  char report[400];
  EXPECT_EQ(recmgr_check_file(file.c_str(), report, sizeof report), 0) << report;
}

TEST(ProcessTest, KilledChildLosesNoAcknowledgedInsert) {
  ScratchDir dir;
  const std::string file = dir.File("killed.dat");
  ASSERT_EQ(Create(file, EntryFileBlock()), 0);
  std::mt19937 rng(11);
  std::set<int> acknowledged;
  for (int round = 0; round < 5; ++round) {
    Child child(RECMGR_PROCESS_HELPER,
                {"insert", file, std::to_string(round * 100000), "100000"});
    ASSERT_TRUE(child.started());
    // Kill it after a random number of acknowledgements, mid-insert.
    const int wait_for = 20 + int(rng() % 200);
    Report report;
    int seen = 0;
    while (seen < wait_for && child.ReadReport(&report)) {
      if (report.id == reliability::kReportOpen) {
        ASSERT_EQ(report.status, 0);
        continue;
      }
      ASSERT_EQ(report.status, 0) << report.id;
      acknowledged.insert(int(report.id));
      ++seen;
    }
    child.Kill(SIGKILL);
    const int status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended before it was killed";
    while (child.ReadReport(&report))
      if (report.status == 0) acknowledged.insert(int(report.id));
  }
  unsigned char pb[RM_POSITION_BLOCK_SIZE];
  ASSERT_EQ(Open(file, pb), 0);
  for (int i : acknowledged) EXPECT_TRUE(Found(pb, i)) << i;
  ASSERT_EQ(Close(pb), 0);
  ExpectConsistent(file);
}

TEST(ProcessTest, SeveralProcessesInsertIntoOneFile) {
  ScratchDir dir;
  const std::string file = dir.File("shared.dat");
  ASSERT_EQ(Create(file, EntryFileBlock()), 0);
  const int kChildren = 4, kEach = 150;
  std::vector<std::unique_ptr<Child>> children;
  for (int c = 0; c < kChildren; ++c)
    children.push_back(std::make_unique<Child>(
        RECMGR_PROCESS_HELPER,
        std::vector<std::string>{"insert", file, std::to_string(c * kEach), std::to_string(kEach)}));
  for (auto& child : children) {
    ASSERT_TRUE(child->started());
    Report report;
    int inserted = 0;
    while (child->ReadReport(&report)) {
      EXPECT_EQ(report.status, 0) << report.id;
      if (report.id != reliability::kReportOpen && report.status == 0) ++inserted;
    }
    EXPECT_EQ(inserted, kEach);
    const int status = child->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << reliability::DescribeWait(status);
  }
  unsigned char pb[RM_POSITION_BLOCK_SIZE];
  ASSERT_EQ(Open(file, pb), 0);
  for (int i = 0; i < kChildren * kEach; ++i) ASSERT_TRUE(Found(pb, i)) << i;
  RecmgrStorageInfo info;
  ASSERT_EQ(recmgr_storage_info(file.c_str(), &info), 0);
  EXPECT_EQ(info.records, uint64_t(kChildren * kEach));
  ASSERT_EQ(Close(pb), 0);
  ExpectConsistent(file);
}

// Two processes fill a file under a map cap of 32 MiB; this process has
// it open under a cap of 1 MiB meanwhile, so the file outgrows this
// process's map: it adopts the larger size set for the file and reads
// every record.
TEST(ProcessTest, MapGrowsInEveryProcess) {
  ScratchDir dir;
  const std::string file = dir.File("grow.dat");
  ASSERT_EQ(Create(file, EntryFileBlock()), 0);
  setenv("RECMGR_MAP_SIZE", "1048576", 1);
  unsigned char pb[RM_POSITION_BLOCK_SIZE];
  ASSERT_EQ(Open(file, pb), 0);
  RecmgrStorageInfo before;
  ASSERT_EQ(recmgr_storage_info(file.c_str(), &before), 0);
  unsetenv("RECMGR_MAP_SIZE");
  EXPECT_EQ(before.map_bytes, uint64_t(1) << 20);
  reliability::ChildOptions capped;
  capped.env = {"RECMGR_MAP_SIZE=33554432"};
  std::vector<std::unique_ptr<Child>> fillers;
  for (const char* seed : {"0", "100000"})
    fillers.push_back(std::make_unique<Child>(
        RECMGR_PROCESS_HELPER, std::vector<std::string>{"fill", file, seed}, capped));
  for (auto& filler : fillers) {
    ASSERT_TRUE(filler->started());
    Report report;
    ASSERT_TRUE(filler->ReadReport(&report));
    EXPECT_EQ(report.status, 0);
    const int status = filler->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << reliability::DescribeWait(status);
  }
  for (int seed : {0, 100000})
    for (int i = seed; i < seed + 1000; ++i) ASSERT_TRUE(FoundFilled(pb, i)) << i;
  RecmgrStorageInfo info;
  ASSERT_EQ(recmgr_storage_info(file.c_str(), &info), 0);
  EXPECT_EQ(info.records, 2000u);
  EXPECT_GT(info.file_bytes, uint64_t(4) << 20);
  // What LMDB keeps in the file: the largest map any process set.
  EXPECT_GT(info.map_bytes, info.file_bytes);
  EXPECT_GT(info.map_bytes, before.map_bytes);
  ASSERT_EQ(Close(pb), 0);
  ExpectConsistent(file);
}

// The bytes a file grows by while another process inserts 300 records,
// with or without a reader that was killed inside its read transaction
// first.  This process keeps the file open throughout, so the reader
// table outlives the killed reader.
uint64_t GrowthWhileInserting(bool killed_reader) {
  ScratchDir dir;
  const std::string file = dir.File("pinned.dat");
  EXPECT_EQ(Create(file, EntryFileBlock()), 0);
  unsigned char pb[RM_POSITION_BLOCK_SIZE];
  EXPECT_EQ(Open(file, pb), 0);
  for (int i = 0; i < 50; ++i) {
    const std::vector<uint8_t> r = ProcessRecord(i);
    EXPECT_EQ(Insert(pb, r.data(), uint32_t(r.size())), 0);
  }
  if (killed_reader) {
    Child reader(RECMGR_PROCESS_HELPER, {"read-and-hang", file});
    Report report;
    EXPECT_TRUE(reader.ReadReport(&report));
    EXPECT_EQ(report.status, 0);
    reader.Kill(SIGKILL);
    reader.Wait();
  }
  RecmgrStorageInfo before, after;
  EXPECT_EQ(recmgr_storage_info(file.c_str(), &before), 0);
  Child writer(RECMGR_PROCESS_HELPER, {"insert", file, "1000", "300"});
  Report report;
  while (writer.ReadReport(&report)) EXPECT_EQ(report.status, 0) << report.id;
  writer.Wait();
  EXPECT_EQ(recmgr_storage_info(file.c_str(), &after), 0);
  EXPECT_EQ(Close(pb), 0);
  return after.file_bytes - before.file_bytes;
}

// A reader killed inside its read transaction keeps its slot in the
// table, and its snapshot would keep every page freed since from reuse:
// the next opener clears such slots, so the file grows no faster.
TEST(ProcessTest, AKilledReaderPinsNoPages) {
  const uint64_t plain = GrowthWhileInserting(false);
  const uint64_t with_killed_reader = GrowthWhileInserting(true);
  EXPECT_LE(with_killed_reader, 2 * plain + (64u << 10))
      << plain << " bytes without the killed reader";
}

TEST(ProcessTest, BlocksDoNotCrossFork) {
  ScratchDir dir;
  const std::string file = dir.File("fork.dat");
  ASSERT_EQ(Create(file, EntryFileBlock()), 0);
  unsigned char pb[RM_POSITION_BLOCK_SIZE];
  ASSERT_EQ(Open(file, pb), 0);
  pid_t p = fork();
  ASSERT_GE(p, 0);
  if (p == 0) {
    // The parent's block is not the child's; its own open works.
    unsigned char mine[RM_POSITION_BLOCK_SIZE];
    int bad = 0;
    if (Close(pb) != RM_STATUS_FILE_NOT_OPEN) bad |= 1;
    if (Open(file, mine) != 0) bad |= 2;
    auto r = Record(215, ProcessText(0));
    if (Insert(mine, r.data(), 215) != 0) bad |= 4;
    _exit(bad);
  }
  int status;
  waitpid(p, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Found(pb, 0));
  EXPECT_EQ(Close(pb), 0);
  ExpectConsistent(file);
}

}  // namespace
