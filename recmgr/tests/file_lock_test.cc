// The flock protocol on its own: who opens a file exclusively, how a first
// opener shares it, and how a creation publishes a new file over an old
// one.  Another descriptor of this process stands for another process: a
// flock belongs to the open file, not to the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "lmdb/file_lock.h"
#include "recmgr.h"

namespace recmgr {
namespace {

// Every test starts with a fresh scratch directory in which words.dat contains "old", then drives
// OpenLocked, ShareFlock and PublishFile on that path. Open and Publish lock mu_ themselves
// because the calls they wrap take a held lock as an argument, so a test calls them without
// holding mu_. Open leaves its descriptor in opened_, and the test closes it, since the flock
// lasts as long as that open file does.
class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/recmgr-file-lock-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    name_ = dir_ + "/words.dat";
    Write(name_, "old");
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A descriptor of name holding flock op, as another process would.
  int Hold(int op) {
    int fd = open(name_.c_str(), O_RDONLY);
    // With LOCK_NB a conflicting lock fails the expectation at once instead of hanging the test.
    EXPECT_EQ(flock(fd, op | LOCK_NB), 0);
    return fd;
  }
  Status Open(bool* exclusive, Clock::duration wait = std::chrono::milliseconds(50)) {
    std::unique_lock<std::mutex> held(mu_);
    struct stat st;
    int fd = -1;
    Status s = OpenLocked(name_.c_str(), held, Clock::now() + wait, &fd, &st, exclusive);
    // When no descriptor comes back, opened_ keeps the one from the earlier call.
    if (fd >= 0) opened_ = fd;
    return s;
  }
  Status Publish(const std::string& temp, bool replace, bool open_here = false) {
    std::unique_lock<std::mutex> held(mu_);
    return PublishFile(
        held, [&](dev_t, ino_t) { return open_here; }, temp, name_.c_str(), replace);
  }
  std::mutex mu_;
  std::string dir_, name_;
  int opened_ = -1;
};

TEST_F(FileLockTest, AnOpenerAloneHoldsTheFileExclusivelyAndOthersShare) {
  bool exclusive = false;
  ASSERT_EQ(Open(&exclusive), 0);
  EXPECT_TRUE(exclusive);
  // Another opener waits for the exclusive holder, then gives 85.
  const int first = opened_;
  // Starts as true so that the later EXPECT_FALSE can pass only if Open wrote to it.
  bool other = true;
  EXPECT_EQ(Open(&other), RM_STATUS_FILE_IN_USE);
  bool replaced = true;
  // The deadline is the present moment, so the change to a shared lock has to succeed with
  // practically no waiting.
  ASSERT_EQ(ShareFlock(name_.c_str(), first, Clock::now(), &replaced), 0);
  EXPECT_FALSE(replaced);
  // This success overwrites opened_, which is why the first descriptor was copied beforehand.
  ASSERT_EQ(Open(&other), 0);
  EXPECT_FALSE(other) << "a second opener shares";
  close(opened_);
  close(first);
}

TEST_F(FileLockTest, SharingAfterTheFileWasReplacedSaysSo) {
  bool exclusive = false;
  ASSERT_EQ(Open(&exclusive), 0);
  Write(dir_ + "/backup.dat", "backup");
  // The name now leads to another inode while opened_ still refers to the old one, so the lock
  // call succeeds and only the flag tells of the change.
  ASSERT_EQ(rename((dir_ + "/backup.dat").c_str(), name_.c_str()), 0);
  bool replaced = false;
  ASSERT_EQ(ShareFlock(name_.c_str(), opened_, Clock::now(), &replaced), 0);
  EXPECT_TRUE(replaced);
  close(opened_);
}

TEST_F(FileLockTest, PublishReplacesTheOldFileAndItsLockFile) {
  Write(name_ + "-lock", "old table");
  const std::string temp = dir_ + "/words.dat.creating.1.1";
  Write(temp, "new");
  ASSERT_EQ(Publish(temp, true), 0);
  EXPECT_EQ(Read(name_), "new");
  EXPECT_NE(access((name_ + "-lock").c_str(), F_OK), 0) << "the old lock table stayed";
  EXPECT_NE(access(temp.c_str(), F_OK), 0);
}

TEST_F(FileLockTest, PublishRefusals) {
  const std::string temp = dir_ + "/words.dat.creating.1.1";
  Write(temp, "new");
  struct Case {
    const char* what;
    bool replace, open_here;
    Status expected;
  };
  const Case cases[] = {
      {"an existing file without replace", false, false, RM_STATUS_FILE_EXISTS},
      {"a file this process has open", true, true, RM_STATUS_FILE_IN_USE},
  };
  // Both cases can use the same temp because a refusal leaves it in place. The second sets
  // replace, so its refusal can come only from the open_here answer.
  for (const Case& c : cases) {
    EXPECT_EQ(Publish(temp, c.replace, c.open_here), c.expected) << c.what;
    EXPECT_EQ(Read(name_), "old") << c.what;
  }
  ASSERT_EQ(unlink(name_.c_str()), 0);
  // The name exists but its target does not, so the name is neither free nor an old file that
  // could be locked.
  ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), name_.c_str()), 0);
  EXPECT_EQ(Publish(temp, true), RM_STATUS_CREATE_IO_ERROR) << "a symlink to nowhere";
  EXPECT_EQ(Read(temp), "new");
}

TEST_F(FileLockTest, PublishWaitsForTheOldFilesUsersThenGives85) {
  // A shared lock is enough to keep a publish out.
  const int user = Hold(LOCK_SH);
  const std::string temp = dir_ + "/words.dat.creating.1.1";
  Write(temp, "new");
  EXPECT_EQ(Publish(temp, true), RM_STATUS_FILE_IN_USE);
  EXPECT_EQ(Read(name_), "old");
  close(user);
  // The earlier refusal did not consume temp, so the same file can be published once the user is
  // gone.
  EXPECT_EQ(Publish(temp, true), 0);
  EXPECT_EQ(Read(name_), "new");
}

}  // namespace
}  // namespace recmgr
