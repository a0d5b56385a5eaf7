// recreate_test.cc - creating over a file that another process has open
// (process_helper.cc, started through child_process.h, or a child of fork
// where fork itself is what is tested).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"
#include "process_records.h"
#include "test_util.h"

namespace {

using namespace recmgr_test;

int16_t InsertText(void* pb, int i) {
  auto r = Record(215, ProcessText(i));
  return Insert(pb, r.data(), uint32_t(r.size()));
}

bool Found(void* pb, int i) {
  unsigned char data[4000], key[256] = {};
  std::string t = ProcessText(i);
  std::memcpy(key, t.data(), t.size());
  uint32_t n = sizeof data;
  return BTRCALL(RM_OP_GET_EQUAL, pb, data, &n, key, 255, 0) == 0;
}

// Another process that keeps file open and obeys one-byte commands: 'o'
// open, 'i' insert the next record (from 1), 'c' close; each answered with
// its status (process_helper.cc).
class Holder {
 public:
  explicit Holder(const std::string& file) : child_(RECMGR_PROCESS_HELPER, {"hold", file}) {}
  int Do(char command) {
    reliability::Report report;
    if (!child_.Send(std::string(1, command)) || !child_.ReadReport(&report) ||
        report.id != uint32_t(command))
      return -1;
    return report.status;
  }
  void Kill() {
    child_.Kill(SIGKILL);
    child_.Wait();
  }
  bool started() const { return child_.started(); }

 private:
  reliability::Child child_;
};

TEST(RecreateTest, FileOpenInAnotherProcessIsNotReplaced) {
  ScratchDir dir;
  const std::string file = dir.File("held.dat");
  ASSERT_EQ(Create(file, EntryFileBlock()), 0);
  unsigned char pb[RM_POSITION_BLOCK_SIZE];
  ASSERT_EQ(Open(file, pb), 0);
  ASSERT_EQ(InsertText(pb, 0), 0);
  ASSERT_EQ(Close(pb), 0);

  Holder child(file);
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.Do('o'), 0);
  ASSERT_EQ(child.Do('i'), 0);
  EXPECT_EQ(Create(file, EntryFileBlock()), RM_STATUS_FILE_IN_USE);
  // The child still writes the file that the name names.
  ASSERT_EQ(child.Do('i'), 0);
  ASSERT_EQ(Open(file, pb), 0);
  for (int i = 0; i <= 2; ++i) EXPECT_TRUE(Found(pb, i)) << i;
  ASSERT_EQ(Close(pb), 0);

  ASSERT_EQ(child.Do('c'), 0);
  ASSERT_EQ(Create(file, EntryFileBlock()), 0);
  ASSERT_EQ(Open(file, pb), 0);
  EXPECT_FALSE(Found(pb, 0));
  ASSERT_EQ(Close(pb), 0);
  // The new file works for a process that had the old one open.
  ASSERT_EQ(child.Do('o'), 0);
  ASSERT_EQ(child.Do('i'), 0);
  ASSERT_EQ(Open(file, pb), 0);
  EXPECT_TRUE(Found(pb, 3));
  ASSERT_EQ(Close(pb), 0);
  ASSERT_EQ(child.Do('c'), 0);
}

TEST(RecreateTest, KilledHolderNoLongerBlocksCreation) {
  ScratchDir dir;
  const std::string file = dir.File("killed.dat");
  ASSERT_EQ(Create(file, EntryFileBlock()), 0);
  Holder child(file);
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.Do('o'), 0);
  ASSERT_EQ(child.Do('i'), 0);
  EXPECT_EQ(Create(file, EntryFileBlock()), RM_STATUS_FILE_IN_USE);
  child.Kill();
  ASSERT_EQ(Create(file, EntryFileBlock()), 0);
  unsigned char pb[RM_POSITION_BLOCK_SIZE];
  ASSERT_EQ(Open(file, pb), 0);
  EXPECT_FALSE(Found(pb, 1));
  ASSERT_EQ(Close(pb), 0);
}

// A child of a process with the file open does not keep it locked after
// the parent closes it.
TEST(RecreateTest, ForkedChildDoesNotHoldItsParentsFile) {
  ScratchDir dir;
  const std::string file = dir.File("forked.dat");
  ASSERT_EQ(Create(file, EntryFileBlock()), 0);
  unsigned char pb[RM_POSITION_BLOCK_SIZE];
  ASSERT_EQ(Open(file, pb), 0);
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  pid_t p = fork();
  ASSERT_GE(p, 0);
  if (p == 0) {
    close(gate[1]);
    char c;
    while (read(gate[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(gate[0]);
  ASSERT_EQ(Close(pb), 0);
  EXPECT_EQ(Create(file, EntryFileBlock()), 0);
  close(gate[1]);
  int status;
  waitpid(p, &status, 0);
}

// Creations in one process while another opens, inserts and closes over
// and over: while a block has the file open, the name keeps naming it.
TEST(RecreateTest, NameKeepsTheFileWhileItIsOpen) {
  ScratchDir dir;
  const std::string file = dir.File("busy.dat");
  ASSERT_EQ(Create(file, EntryFileBlock()), 0);
  // Another process creates the file over and over meanwhile.
  reliability::Child creator(RECMGR_PROCESS_HELPER, {"create-loop", file});
  ASSERT_TRUE(creator.started());
  for (int round = 0; round < 200; ++round) {
    unsigned char pb[RM_POSITION_BLOCK_SIZE];
    ASSERT_EQ(Open(file, pb), 0);
    struct stat before, after;
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    ASSERT_EQ(InsertText(pb, round), 0);
    usleep(200);
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << round;
    EXPECT_TRUE(Found(pb, round));
    ASSERT_EQ(Close(pb), 0);
    usleep(500);
  }
  creator.CloseInput();
  reliability::Report report;
  while (creator.ReadReport(&report)) ADD_FAILURE() << "a creation gave " << report.status;
  const int status = creator.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
