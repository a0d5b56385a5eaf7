// Names planted in a shared (sticky) directory by other users or by
// careless scripts: nothing is written through them, and creations killed
// half-way leave nothing that the next creation does not remove.
#include "hostile.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class SharedDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = dir_.File("shared");
    ASSERT_EQ(mkdir(shared_.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared_.c_str(), 01777), 0);
    victim_ = dir_.File("victim");
    WriteWholeFile(victim_, "precious");
    file_ = shared_ + "/words.ent";
  }
  // The names a creation by this process would use next.
  std::vector<std::string> TempNames() const {
    std::vector<std::string> names;
    for (int n = 1; n <= 8; ++n)
      names.push_back(file_ + ".creating." + std::to_string(getpid()) + "." + std::to_string(n));
    return names;
  }
  int Create() {
    QuietStdout quiet;
    return LKUP_Create(file_.c_str());
  }
  TempDir dir_;
  std::string shared_, victim_, file_;
};

// Names planted where a creation's temporary file would be if its name
// could be guessed (the process id and a counter): symlinks to a file
// outside and to a name not yet there, which a creation through them would
// make, and another user's files.  The creation goes on under a name
// nobody can guess, and writes through none of them.
TEST_F(SharedDirTest, SymlinkAtAGuessedTemporaryNameNeitherStopsNorLeaksTheCreation) {
  const std::string target = dir_.File("made-through-a-symlink");
  const std::vector<std::string> names = TempNames();
  for (size_t i = 0; i < names.size(); ++i)
    ASSERT_EQ(symlink(i % 2 ? victim_.c_str() : target.c_str(), names[i].c_str()), 0);
  EXPECT_EQ(Create(), 0);
  EXPECT_EQ(ReadWholeFile(victim_), "precious");
  EXPECT_FALSE(fs::exists(target));
  for (const std::string& name : names) EXPECT_TRUE(fs::is_symlink(name)) << name;
  EXPECT_EQ(ExpectExactly(ReadBack(file_), {}), "");
}

TEST_F(SharedDirTest, FileOfAnotherUserAtAGuessedTemporaryNameIsNeverUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file";
  for (const std::string& name : TempNames()) {
    WriteWholeFile(name, "");
    ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(name.c_str(), 0666), 0);
  }
  EXPECT_EQ(Create(), 0);
  for (const std::string& name : TempNames()) EXPECT_EQ(ReadWholeFile(name), "") << name;
  EXPECT_EQ(ExpectExactly(ReadBack(file_), {}), "");
}

// A copy into the shared directory, with the names planted where its
// temporary file would be if its name were the process id alone, as it
// was: the copy is made all the same, and nothing is written through them.
TEST_F(SharedDirTest, NamesPlantedAtAGuessedCopyNameStopNoCopy) {
  ASSERT_EQ(Create(), 0);
  const std::string dest = shared_ + "/backup.ent";
  const std::string guessed = dest + ".copy-" + std::to_string(getpid());
  ASSERT_EQ(symlink(victim_.c_str(), guessed.c_str()), 0);
  EXPECT_EQ(recmgr_copy_file(file_.c_str(), dest.c_str()), 0);
  EXPECT_EQ(ReadWholeFile(victim_), "precious");
  EXPECT_TRUE(fs::is_symlink(guessed));
  EXPECT_EQ(ExpectExactly(ReadBack(dest), {}), "");
}

TEST_F(SharedDirTest, SymlinkAtTheLockFileIsNeverFollowed) {
  ASSERT_EQ(Create(), 0);
  ASSERT_EQ(unlink((file_ + "-lock").c_str()), 0);
  ASSERT_EQ(symlink(victim_.c_str(), (file_ + "-lock").c_str()), 0);
  PositionBlock block;
  // The owner of the file and of the planted name replaces it.
  ASSERT_EQ(LKUP_Open(file_.c_str(), &block), 0);
  EXPECT_EQ(ReadWholeFile(victim_), "precious");
  struct stat st;
  ASSERT_EQ(lstat((file_ + "-lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the opener made its own lock file";
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(Insert(&block, 1), 0);
  LKUP_Close(&block);
  LKUP_Stop();
  EXPECT_EQ(ReadWholeFile(victim_), "precious");
}

TEST_F(SharedDirTest, AnotherUsersFileAtTheLockFileIsNeverUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file";
  ASSERT_EQ(Create(), 0);
  const std::string lock = file_ + "-lock";
  WriteWholeFile(lock, std::string(200000, '\0'));
  ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(lock.c_str(), 0666), 0);
  PositionBlock block;
  ASSERT_EQ(LKUP_Open(file_.c_str(), &block), 0);
  struct stat st;
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid()) << "the lock table of another user's file";
  EXPECT_EQ(Insert(&block, 1), 0);
  LKUP_Close(&block);
  LKUP_Stop();
}

TEST(CreateTest, OverADanglingSymlinkGives25AndSaysSo) {
  TempDir dir;
  const std::string file = dir.File("words.ent");
  ASSERT_EQ(symlink(dir.File("nowhere").c_str(), file.c_str()), 0);
  QuietStdout quiet;
  EXPECT_EQ(LKUP_Create(file.c_str()), 25);
  char reason[512];
  recmgr_last_failure(reason, sizeof reason);
  EXPECT_NE(std::string(reason).find(file + " is a symbolic link that leads nowhere"),
            std::string::npos)
      << reason;
  EXPECT_TRUE(Leftovers(dir.path()).empty());
}

TEST(CreateTest, LeftoversOfDeadCreatorsAreRemoved) {
  TempDir dir;
  const std::string file = dir.File("words.ent");
  // Leftovers as a creator killed at any step leaves them.
  for (int round = 0; round < 10; ++round) {
    Child child({"create", file});
    std::this_thread::sleep_for(std::chrono::microseconds(500 * round));
    child.Kill(SIGKILL);
    child.Wait();
  }
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::string stale = file + ".creating." + std::to_string(dead) + ".1";
  WriteWholeFile(stale, "");
  WriteWholeFile(stale + "-lock", "");
  // One of a live creator stays.
  const std::string live = file + ".creating." + std::to_string(getpid()) + ".999";
  WriteWholeFile(live, "");
  {
    QuietStdout quiet;
    ASSERT_EQ(LKUP_Create(file.c_str()), 0);
  }
  EXPECT_EQ(Leftovers(dir.path()), std::vector<std::string>{fs::path(live).filename().string()});
}

// A hard link to someone's file put at <name>-lock: LMDB would write its
// table into that file.  The opener makes a lock file of its own instead.
TEST_F(SharedDirTest, HardLinkAtTheLockFileIsNeverWrittenThrough) {
  ASSERT_EQ(Create(), 0);
  ASSERT_EQ(unlink((file_ + "-lock").c_str()), 0);
  ASSERT_EQ(chmod(victim_.c_str(), 0600), 0);  // a lock file's own mode
  ASSERT_EQ(link(victim_.c_str(), (file_ + "-lock").c_str()), 0);
  PositionBlock block;
  ASSERT_EQ(LKUP_Open(file_.c_str(), &block), 0);
  EXPECT_EQ(ReadWholeFile(victim_), "precious");
  struct stat st;
  ASSERT_EQ(stat((file_ + "-lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  LKUP_Close(&block);
  LKUP_Stop();
}

// A leftover of a killed creation that a user who may only read keeps a
// read lock on is removed all the same: only its creator's lock counts.
TEST(CreateTest, AReadersLockKeepsNoLeftoverBehind) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string file = dir.File("words.ent");
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::string stale = file + ".creating." + std::to_string(dead) + ".1";
  WriteWholeFile(stale, "");
  ASSERT_EQ(chmod(stale.c_str(), 0644), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    const int fd = setgid(65534) == 0 && setuid(65534) == 0 ? open(stale.c_str(), O_RDONLY) : -1;
    struct flock l = {};
    l.l_type = F_RDLCK;
    l.l_whence = SEEK_SET;
    const char ok = fd >= 0 && fcntl(fd, F_OFD_SETLK, &l) == 0 ? '1' : '0';
    if (write(ready[1], &ok, 1) < 0) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char ok = '0';
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  EXPECT_EQ(ok, '1');
  {
    QuietStdout quiet;
    EXPECT_EQ(LKUP_Create(file.c_str()), 0);
  }
  EXPECT_TRUE(Leftovers(dir.path()).empty());
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

}  // namespace
}  // namespace reliability
