// process_test.cc - several processes on one file, a child killed in the
// middle of inserting, and blocks that do not survive fork.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

#include "test_util.h"

namespace {

using namespace recmgr_test;

std::string Text(int i) { return "rec" + std::to_string(i); }

// Inserts records Text(first...) until killed or count is reached; reports
// each insert that returned 0 by writing its number to fd.
[[noreturn]] void InsertingChild(const std::string& file, int first, int count, int fd) {
  unsigned char pb[RM_POSITION_BLOCK_SIZE];
  if (Open(file, pb) != 0) _exit(2);
  for (int i = first; i < first + count; ++i) {
    auto r = Record(215 + (i % 7) * 100, Text(i));
    r[201] = 'N';
    if (Insert(pb, r.data(), uint32_t(r.size())) != 0) _exit(3);
    if (fd >= 0 && write(fd, &i, sizeof i) != sizeof i) _exit(4);
  }
  _exit(0);
}

bool Found(void* pb, int i) {
  unsigned char data[4000], key[256] = {};
  std::string t = Text(i);
  std::memcpy(key, t.data(), t.size());
  uint32_t n = sizeof data;
  return BTRCALL(RM_OP_GET_EQUAL, pb, data, &n, key, 255, 0) == 0 && n == 215 + (i % 7) * 100u;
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
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      InsertingChild(file, round * 100000, 100000, fds[1]);
    }
    close(fds[1]);
    // Kill it after a random number of acknowledgements, mid-insert.
    const int wait_for = 20 + int(rng() % 200);
    int i, seen = 0;
    while (seen < wait_for && read(fds[0], &i, sizeof i) == sizeof i) {
      acknowledged.insert(i);
      ++seen;
    }
    kill(child, SIGKILL);
    int status;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended before it was killed";
    while (read(fds[0], &i, sizeof i) == sizeof i) acknowledged.insert(i);
    close(fds[0]);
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
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) InsertingChild(file, c * kEach, kEach, -1);
    children.push_back(p);
  }
  for (pid_t p : children) {
    int status;
    waitpid(p, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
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

// Two processes fill a file far past a small starting map: each grows its
// own map, and adopts the size the other set.
TEST(ProcessTest, MapGrowsInEveryProcess) {
  ScratchDir dir;
  const std::string file = dir.File("grow.dat");
  ASSERT_EQ(Create(file, EntryFileBlock()), 0);
  setenv("RECMGR_MAP_SIZE", "1048576", 1);
  auto fill = [&](int first) -> int {
    unsigned char pb[RM_POSITION_BLOCK_SIZE];
    if (Open(file, pb) != 0) return 1;
    std::mt19937 rng{unsigned(first)};
    for (int i = first; i < first + 1000; ++i) {
      auto r = Record(2215, Text(i));
      for (size_t j = 215; j < r.size(); ++j) r[j] = uint8_t(rng() | 1);
      if (Insert(pb, r.data(), uint32_t(r.size())) != 0) return 2;
    }
    return Close(pb);
  };
  pid_t p = fork();
  ASSERT_GE(p, 0);
  if (p == 0) _exit(fill(0));
  EXPECT_EQ(fill(100000), 0);
  int status;
  waitpid(p, &status, 0);
  unsetenv("RECMGR_MAP_SIZE");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  RecmgrStorageInfo info;
  ASSERT_EQ(recmgr_storage_info(file.c_str(), &info), 0);
  EXPECT_EQ(info.records, 2000u);
  EXPECT_GT(info.file_bytes, uint64_t(4) << 20);
  ExpectConsistent(file);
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
    auto r = Record(215, Text(0));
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
