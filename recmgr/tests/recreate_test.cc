// recreate_test.cc - creating over a file that another process has open.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_util.h"

namespace {

using namespace recmgr_test;

std::string Text(int i) { return "rec" + std::to_string(i); }

int16_t InsertText(void* pb, int i) {
  auto r = Record(215, Text(i));
  return Insert(pb, r.data(), uint32_t(r.size()));
}

bool Found(void* pb, int i) {
  unsigned char data[4000], key[256] = {};
  std::string t = Text(i);
  std::memcpy(key, t.data(), t.size());
  uint32_t n = sizeof data;
  return BTRCALL(RM_OP_GET_EQUAL, pb, data, &n, key, 255, 0) == 0;
}

// A child that keeps file open and obeys one-byte commands: 'o' open,
// 'i' insert the next record (from 1), 'c' close; each answered with the
// status as an int.  End of input ends it.
class Holder {
 public:
  explicit Holder(const std::string& file) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      Serve(file, down[0], up[1]);
    }
    close(down[0]);
    close(up[1]);
    to_ = down[1];
    from_ = up[0];
  }
  ~Holder() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) Wait();
  }
  int Do(char command) {
    int status = -1;
    if (write(to_, &command, 1) != 1 || read(from_, &status, sizeof status) != sizeof status)
      return -1;
    return status;
  }
  void Kill() {
    kill(pid_, SIGKILL);
    Wait();
  }
  bool started() const { return pid_ > 0 && to_ >= 0; }

 private:
  [[noreturn]] static void Serve(const std::string& file, int in, int out) {
    unsigned char pb[RM_POSITION_BLOCK_SIZE];
    int next = 1;
    char command;
    while (read(in, &command, 1) == 1) {
      int status = -1;
      if (command == 'o') status = Open(file, pb);
      if (command == 'i') status = InsertText(pb, next++);
      if (command == 'c') status = Close(pb);
      if (write(out, &status, sizeof status) != sizeof status) _exit(1);
    }
    _exit(0);
  }
  void Wait() {
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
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
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  pid_t p = fork();
  ASSERT_GE(p, 0);
  if (p == 0) {
    close(stop[1]);
    fcntl(stop[0], F_SETFL, O_NONBLOCK);
    char c;
    while (read(stop[0], &c, 1) < 0) {
      int16_t s = Create(file, EntryFileBlock());
      if (s != 0 && s != RM_STATUS_FILE_IN_USE) _exit(1);
    }
    _exit(0);
  }
  close(stop[0]);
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
  close(stop[1]);
  int status;
  waitpid(p, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
