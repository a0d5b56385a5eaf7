// lock_protocol_test.cc - the byte locks, presence and publishing, each
// against what another process (another open file description) holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "lmdb/byte_locks.h"
#include "lmdb/lock_file.h"
#include "lmdb/presence.h"
#include "lmdb/publish.h"
#include "recmgr.h"

namespace recmgr {
namespace {

// Each test gets a scratch directory with words.dat and checks three layers on it: single byte
// locks, the opening of a data file, and the publishing of a new file together with its lock file.
// Open and Publish lock mu_ themselves and pass the held lock on, so tests call them without it. A
// lock lives as long as its open file description, so tests end a holder's part by closing its
// descriptor, and they close what Open returned in the same way.
class LockProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/recmgr-lock-protocol-XXXXXX";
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
  // A descriptor of path holding a lock on byte, as another process would.
  static int Hold(const std::string& path, off_t byte, LockMode mode) {
    // An exclusive byte lock needs a descriptor open for writing, while a shared one needs only
    // reading.
    int fd = open(path.c_str(), mode == LockMode::kShared ? O_RDONLY : O_RDWR);
    EXPECT_EQ(TryLockBytes(fd, byte, 1, mode), 0);
    return fd;
  }
  Status Open(DataFile* out, Clock::duration wait = std::chrono::milliseconds(50)) {
    MutexLock held(mu_);
    return OpenDataFile(name_.c_str(), held, Clock::now() + wait, out);
  }
  Status Publish(const std::string& temp, bool replace, bool open_here = false) {
    MutexLock held(mu_);
    // The predicate gives the same answer for whatever identity it is asked about, so open_here
    // alone decides whether the old file counts as open in this process.
    return PublishFile(
        held, [&](const FileIdentity&) { return open_here; }, temp, LockFileName(temp), name_.c_str(),
        replace);
  }
  // Makes the pair that PublishFile moves: the data file and the lock file named after it. The
  // text "new table" lets a test tell this lock file from the one it replaces.
  std::string Temp(const std::string& text) {
    const std::string temp = dir_ + "/words.dat.creating.1.1";
    Write(temp, text);
    Write(LockFileName(temp), "new table");
    return temp;
  }
  Mutex mu_;
  std::string dir_, name_;
};

TEST_F(LockProtocolTest, TheFirstOpenerAloneHoldsPresenceExclusivelyAndOthersWaitThenShare) {
  DataFile first;
  ASSERT_EQ(Open(&first), 0);
  EXPECT_TRUE(first.first);
  EXPECT_TRUE(first.writable);
  DataFile other;
  EXPECT_EQ(Open(&other), RM_STATUS_FILE_IN_USE) << "waits for the first opener, then 85";
  // Until this call the first opener's exclusive lock on the presence byte makes others wait.
  // Afterwards the byte is shared and the next Open succeeds within its 50 ms.
  SharePresence(first.fd, kPresenceByte);
  ASSERT_EQ(Open(&other), 0);
  EXPECT_FALSE(other.first) << "a second opener shares";
  close(other.fd);
  close(first.fd);
}

TEST_F(LockProtocolTest, AReadLockOfAReaderOnlyMakesAnOpenerCautiousNeverWait) {
  // Every byte of the data file read-locked, as any user who may read it can.
  const int reader = open(name_.c_str(), O_RDONLY);
  // A length of 0 runs from the start to past any end of file, so the presence and gate bytes are
  // covered although the file has only three bytes of text.
  ASSERT_EQ(TryLockBytes(reader, 0, 0, LockMode::kShared), 0);
  // Bounded by a minute: an opener that waited would take all of it.
  DataFile opened;
  const auto start = Clock::now();
  ASSERT_EQ(Open(&opened, std::chrono::seconds(60)), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  // The reader's shared lock rules out exclusive presence, so the opener does not count itself as
  // first, even though nobody else has opened the file through OpenDataFile.
  EXPECT_FALSE(opened.first);
  close(opened.fd);
  close(reader);
}

TEST_F(LockProtocolTest, AWaitEndsAtItsDeadline) {
  const int writer = Hold(name_, kGateByte, LockMode::kExclusive);
  const int fd = open(name_.c_str(), O_RDWR);
  // Not before its deadline, and not long after it, on the busiest machine.
  const auto start = Clock::now();
  // The deadline is counted from start, so the lower bound of one second is exact. The upper bound
  // of 30 seconds is only slack for a slow machine.
  EXPECT_EQ(
      WaitLockBytes(fd, kGateByte, 1, LockMode::kExclusive, start + std::chrono::seconds(1)),
      EWOULDBLOCK);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds(1));
  EXPECT_LT(waited, std::chrono::seconds(30));
  // The other descriptor still holds the gate byte here, so this success shows that a lock covers
  // just the byte asked for.
  EXPECT_EQ(TryLockBytes(fd, kMarkByte, 1, LockMode::kExclusive), 0) << "bytes are independent";
  close(writer);
  EXPECT_EQ(TryLockBytes(fd, kGateByte, 1, LockMode::kExclusive), 0)
      << "free once its holder closed";
  close(fd);
}

TEST_F(LockProtocolTest, LockFileModeTakesReadFromWhoeverMayNotWrite) {
  // A class of users that may not write the data file gets no rights to the lock file at all. For
  // 0644 group and others can only read, so 0600 is left; for 0664 the group can write and keeps
  // its 6, giving 0660; for 0444 nobody can write, giving 0.
  const struct {
    mode_t data, lock;
  } cases[] = {{0644, 0600}, {0664, 0660}, {0666, 0666}, {0444, 0}, {0640, 0600}, {0600, 0600}};
  for (const auto& c : cases) EXPECT_EQ(LockFileMode(c.data), c.lock) << std::oct << c.data;
}

TEST_F(LockProtocolTest, PublishReplacesTheOldFileAndPutsTheNewLockFileBesideIt) {
  Write(name_ + "-lock", "old table");
  const std::string temp = Temp("new");
  ASSERT_EQ(Publish(temp, true), 0);
  EXPECT_EQ(Read(name_), "new");
  EXPECT_EQ(Read(name_ + "-lock"), "new table") << "the new file's own lock file";
  EXPECT_NE(access(temp.c_str(), F_OK), 0);
  EXPECT_NE(access(LockFileName(temp).c_str(), F_OK), 0);
}

TEST_F(LockProtocolTest, PublishOfANewNameLeavesNoTemporaryFile) {
  ASSERT_EQ(unlink(name_.c_str()), 0);
  // The name is free but a lock file is still beside it. Publishing without replace must succeed,
  // and must not leave the new data file next to this old table.
  Write(name_ + "-lock", "stale table of a deleted file");
  const std::string temp = Temp("new");
  ASSERT_EQ(Publish(temp, false), 0);
  EXPECT_EQ(Read(name_), "new");
  EXPECT_EQ(Read(name_ + "-lock"), "new table");
  EXPECT_NE(access(temp.c_str(), F_OK), 0);
}

TEST_F(LockProtocolTest, PublishRefusals) {
  const std::string temp = Temp("new");
  struct Case {
    const char* what;
    bool replace, open_here;
    Status expected;
  };
  const Case cases[] = {
      {"an existing file without replace", false, false, RM_STATUS_FILE_EXISTS},
      {"a file this process has open", true, true, RM_STATUS_FILE_IN_USE},
  };
  // A refusal moves nothing, so both cases and the symlink check below can use the same temp.
  for (const Case& c : cases) {
    EXPECT_EQ(Publish(temp, c.replace, c.open_here), c.expected) << c.what;
    EXPECT_EQ(Read(name_), "old") << c.what;
  }
  ASSERT_EQ(unlink(name_.c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), name_.c_str()), 0);
  EXPECT_EQ(Publish(temp, true), RM_STATUS_CREATE_IO_ERROR) << "a symlink to nowhere";
  EXPECT_EQ(Read(temp), "new");
}

TEST_F(LockProtocolTest, PublishWaitsForTheOldFilesUsersThenGives85) {
  Write(name_ + "-lock", "old table");
  // Users of an open file show themselves on the lock file and not on the data file, so the old
  // lock file has to exist before this lock can be taken.
  const int user = Hold(name_ + "-lock", kLockFilePresenceByte, LockMode::kShared);
  const std::string temp = Temp("new");
  EXPECT_EQ(Publish(temp, true), RM_STATUS_FILE_IN_USE);
  EXPECT_EQ(Read(name_), "old");
  // A refused publish leaves the old pair together: neither the data file nor its lock file has
  // been exchanged.
  EXPECT_EQ(Read(name_ + "-lock"), "old table");
  close(user);
  EXPECT_EQ(Publish(temp, true), 0);
  EXPECT_EQ(Read(name_), "new");
}

}  // namespace
}  // namespace recmgr
