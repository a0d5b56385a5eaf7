// What a user who may only read a file can do to everyone else with file
// locks: take and keep any flock or fcntl read lock on the data file and
// on its lock file, keep the file open, plant a lock file first in a
// shared directory.  Every row checks that the owner's and a third user's
// opens and reads succeed without waiting for that user, and that the
// owner's writes succeed, or give 85 within the bound.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <limits>
#include <string>
#include <vector>

#include "entry_records.h"
#include "file_checks.h"
#include "lkup.h"
#include "recmgr.h"
#ifdef LKUP_TOOL_PATH
#include "tool_run.h"
#endif

namespace reliability {
namespace {

using Clock = std::chrono::steady_clock;

// A spill needs 150,000 one-page records in one transaction: minutes
// under a sanitizer, so there the race runs beside a smaller one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint32_t kSpillRecords = 2000;
constexpr bool kMustSpill = false;
#else
constexpr uint32_t kSpillRecords = 150000;
constexpr bool kMustSpill = true;
#endif

constexpr uid_t kOtherUser = 65533;  // may only read the files
constexpr uid_t kThirdUser = 65534;  // another reader
constexpr uid_t kOwnerUser = 65532;  // the owner, where root would not do

const std::vector<uint32_t> kBase = IdRange(1, 20);

// Becomes uid (and its own gid), with no supplementary groups.
bool BecomeUser(uid_t uid) {
  return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
         setresuid(uid, uid, uid) == 0;
}

// What a call of another process gave, and how long it took there.
struct Outcome {
  std::string text;
  double seconds = 0;
};

// A call running in a child process.  Children are started from the test's
// main thread only: a fork while another thread of the test is inside the
// allocator would leave the child a heap lock that nobody releases.
class Child {
 public:
  // Runs fn as uid (0: as root), bounded by four minutes.
  Child(uid_t uid, const std::function<std::string()>& fn) {
    int out[2];
    if (pipe(out) != 0) return;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(out[0]);
      alarm(240);
      const auto start = Clock::now();
      std::string text = uid == 0 || BecomeUser(uid) ? fn() : "cannot become the user";
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (write(out[1], &seconds, sizeof seconds) < 0 ||
          write(out[1], text.data(), text.size()) < 0)
        _exit(1);
      _exit(0);
    }
    close(out[1]);
    fd_ = out[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Finish(); }

  // Waits for the child's end; its time is its own, however late this is.
  Outcome Finish() {
    if (pid_ < 0) return {"could not start the child", 0};
    if (pid_ == 0) return outcome_;
    std::string all;
    char buf[256];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) all.append(buf, size_t(n));
    close(fd_);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    if (!WIFEXITED(status) || all.size() < sizeof(double)) {
      outcome_.text =
          WIFSIGNALED(status) ? "killed: " + std::to_string(WTERMSIG(status)) : "no answer";
      return outcome_;
    }
    std::memcpy(&outcome_.seconds, all.data(), sizeof(double));
    outcome_.text = all.substr(sizeof(double));
    return outcome_;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  Outcome outcome_;
};

Outcome RunAs(uid_t uid, const std::function<std::string()>& fn) { return Child(uid, fn).Finish(); }

// The bound on a child's lock waits, where its time is measured: longer
// than the default, so that a call that waited (all of the bound, then
// 85) stands far above what a busy machine adds to one that did not.
constexpr int32_t kBoundMs = 10000;
constexpr double kNoWait = 0.5 * kBoundMs / 1000;        // seconds: it did not wait
constexpr double kWithinOneBound = 1.7 * kBoundMs / 1000;  // seconds: one bound, not two
std::function<std::string()> Bounded(const std::function<std::string()>& fn) {
  return [fn] {
    recmgr_set_lock_wait(kBoundMs);
    return fn();
  };
}

std::string Failure() {
  char text[512];
  recmgr_last_failure(text, sizeof text);
  return text;
}

// The owner's insert of id, and a reader's lookup of entry 1, through the
// library as a program would.
std::string InsertOne(const std::string& file, uint32_t id) {
  PositionBlock block;
  std::memset(&block, 0, sizeof block);
  const int32_t open = LKUP_Open(file.c_str(), &block);
  if (open != 0) return "open " + std::to_string(open);
  const std::vector<unsigned char> record = MakeEntry(id);
  const int32_t insert = LKUP_Insert(&block, record.data(), uint32_t(record.size()));
  LKUP_Close(&block);
  LKUP_Stop();
  return "insert " + std::to_string(insert);
}

std::string FindOne(const std::string& file) {
  PositionBlock block;
  std::memset(&block, 0, sizeof block);
  const int32_t open = LKUP_Open(file.c_str(), &block);
  if (open != 0) return "open " + std::to_string(open);
  std::vector<unsigned char> data(READ_DATA_LENGTH);
  int32_t found;
  {
    QuietStdout quiet;
    found = LKUP_Find3_first(&block, EntryText(1).c_str(), EntryKind(1).c_str(), data.data());
  }
  LKUP_Close(&block);
  LKUP_Stop();
  return "found " + std::to_string(found);
}

std::string Check(const std::string& file) {
  char report[256];
  return "check " + std::to_string(recmgr_check_file(file.c_str(), report, sizeof report));
}

// Ten inserts of ids first.., as one process of the owner makes them, and
// what all of them giving 0 reads as.
std::string InsertTen(const std::string& file, uint32_t first) {
  std::string all;
  for (uint32_t id = first; id < first + 10; ++id) all += InsertOne(file, id) + ";";
  return all;
}
const std::string kTenInserted = [] {
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "insert 0;";
  return ten;
}();

// An entry file in dir, which every user may enter.
std::string EntryFileForAll(const TempDir& dir) {
  EXPECT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string file = dir.File("dict.ent");
  MakeEntryFile(file, kBase);
  return file;
}

// A process of another user that holds a lock it took itself, not through
// recmgr, until the holder is destroyed.
class LockHolder {
 public:
  enum Kind { kFlockShared, kFlockExclusive, kPosixRead, kOfdRead, kOpenOnly };
  LockHolder(const std::string& path, Kind kind, off_t start = 0, off_t length = 0) {
    int ready[2];
    if (pipe(ready) != 0) return;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      int err = BecomeUser(kOtherUser) ? 0 : EPERM;
      const int fd = err == 0 ? open(path.c_str(), O_RDONLY) : -1;
      if (err == 0 && fd < 0) err = errno;
      struct flock l = {};
      l.l_type = F_RDLCK;
      l.l_whence = SEEK_SET;
      l.l_start = start;
      l.l_len = length;
      if (err == 0 && kind == kFlockShared && flock(fd, LOCK_SH | LOCK_NB) != 0) err = errno;
      if (err == 0 && kind == kFlockExclusive && flock(fd, LOCK_EX | LOCK_NB) != 0) err = errno;
      if (err == 0 && kind == kPosixRead && fcntl(fd, F_SETLK, &l) != 0) err = errno;
      if (err == 0 && kind == kOfdRead && fcntl(fd, F_OFD_SETLK, &l) != 0) err = errno;
      if (write(ready[1], &err, sizeof err) < 0) _exit(1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    if (read(ready[0], &result_, sizeof result_) != sizeof result_) result_ = -1;
    close(ready[0]);
  }
  ~LockHolder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // 0 once the lock is held, else the errno that refused it.
  int result() const { return result_; }

 private:
  pid_t pid_ = -1;
  int result_ = -1;
};

struct Row {
  const char* name;
  const char* what;
  bool on_lock_file;
  LockHolder::Kind kind;
  off_t start, length;
  // Whether a held lock may hold the owner's writes back (to 85 within
  // the bound): only the readers' mark and the gate, where a reader keeps
  // a mark on purpose.
  bool may_hold_writes;
  // The lock file as an earlier version made it, readable by all, so that
  // the other user opened it before the owner's next first open.
  bool legacy_lock_file = false;
};

constexpr off_t kEnd = std::numeric_limits<off_t>::max() - 1;

const Row kRows[] = {
    {"FlockExclusiveOnData", "flock -x on the data file", false, LockHolder::kFlockExclusive, 0, 0,
     false},
    {"FlockSharedOnData", "flock -s on the data file", false, LockHolder::kFlockShared, 0, 0,
     false},
    {"FlockSharedOnLockFile", "flock -s on the lock file", true, LockHolder::kFlockShared, 0, 0,
     false},
    {"FlockExclusiveOnLockFile", "flock -x on the lock file", true, LockHolder::kFlockExclusive, 0,
     0, false},
    {"ReadLockOnLockFileByte0", "fcntl read lock on byte 0 of the lock file", true,
     LockHolder::kPosixRead, 0, 1, false},
    {"ReadLockOnAllOfLockFile", "fcntl read lock on all of the lock file", true,
     LockHolder::kPosixRead, 0, 0, false},
    {"OfdReadLockOnMark", "OFD read lock on the readers' mark byte", false, LockHolder::kOfdRead,
     kEnd, 1, true},
    {"OfdReadLockOnAllOfData", "OFD read lock on all of the data file", false, LockHolder::kOfdRead,
     0, 0, true},
    {"ReadLockOnAllOfData", "fcntl read lock on all of the data file", false,
     LockHolder::kPosixRead, 0, 0, true},
    {"ReadLockOnTheProcessBytesOfAnOldLockFile",
     "fcntl read lock on the bytes LMDB locks per process, in a lock file readable by all", true,
     LockHolder::kPosixRead, 1, off_t(1) << 22, false, true},
    {"FlockOnAnOldLockFile", "flock -x on a lock file readable by all", true,
     LockHolder::kFlockExclusive, 0, 0, false, true},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.what; }

class ReaderLockTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    file_ = dir_.File("dict.ent");
    MakeEntryFile(file_, kBase);
  }
  TempDir dir_;
  std::string file_;
};

TEST_P(ReaderLockTest, OpensAndReadsNeverWaitForIt) {
  const Row& row = GetParam();
  if (row.legacy_lock_file) {
    ASSERT_EQ(chmod((file_ + "-lock").c_str(), 0644), 0);
  }
  LockHolder holder(row.on_lock_file ? file_ + "-lock" : file_, row.kind, row.start, row.length);
  if (row.on_lock_file && !row.legacy_lock_file) {
    EXPECT_EQ(holder.result(), EACCES) << "a user who may only read opened the lock file";
  } else {
    ASSERT_EQ(holder.result(), 0) << "the other user's lock";
  }
  const Outcome owner_find = RunAs(0, Bounded([&] { return FindOne(file_); }));
  EXPECT_EQ(owner_find.text, "found 1");
  EXPECT_LT(owner_find.seconds, kNoWait) << "the owner's read waited";
  const Outcome third_find = RunAs(kThirdUser, Bounded([&] { return FindOne(file_); }));
  EXPECT_EQ(third_find.text, "found 1");
  EXPECT_LT(third_find.seconds, kNoWait) << "a third user's read waited";
  const Outcome check = RunAs(kThirdUser, [&] { return Check(file_); });
  EXPECT_EQ(check.text, "check 0");
  const Outcome owner_check = RunAs(0, Bounded([&] { return Check(file_); }));
  EXPECT_EQ(owner_check.text, "check 0");
  EXPECT_LT(owner_check.seconds, kNoWait) << "the owner's check waited";
  const Outcome insert = RunAs(0, Bounded([&] { return InsertOne(file_, 100); }));
  if (row.may_hold_writes && insert.text == "insert 85") {
    EXPECT_LT(insert.seconds, kWithinOneBound) << "past the bound";
  } else {
    EXPECT_EQ(insert.text, "insert 0");
    EXPECT_LT(insert.seconds, kNoWait) << "the owner's write waited";
  }
}

INSTANTIATE_TEST_SUITE_P(Locks, ReaderLockTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A read lock on every byte of the file in use (the writer gate's
// included) is no writer inside a transaction: the owner's replace puts the
// new file in place at once, and the next open finds it.
TEST(ReaderLockReplaceTest, AReadLockOnTheGateHoldsNoReplaceBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  TempDir dir;
  const std::string file = EntryFileForAll(dir), fresh = dir.File("fresh.ent");
  MakeEntryFile(fresh, IdRange(1, 3));
  LockHolder holder(file, LockHolder::kOfdRead, 0, 0);
  ASSERT_EQ(holder.result(), 0) << "the other user's lock";
  const Outcome replaced = RunAs(0, Bounded([&] {
    const int16_t s = recmgr_replace_file(fresh.c_str(), file.c_str());
    return std::to_string(s) + (s != 0 ? " " + Failure() : "");
  }));
  EXPECT_EQ(replaced.text, "0");
  EXPECT_LT(replaced.seconds, kNoWait) << "the replace waited for a reader's lock";
  EXPECT_EQ(ExpectExactly(ReadBack(file), IdRange(1, 3)), "") << "the new file in place";
}

// A reader that stops between its calls (a dump stalled on a full pipe, a
// lookup program waiting for input), and one that keeps a file open that
// has no lock file yet: neither holds anyone back.
TEST(ReaderBetweenCallsTest, HoldsNoWriterAndNoOpenerBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  for (const bool lock_file_there : {true, false}) {
    SCOPED_TRACE(lock_file_there ? "lock file there" : "no lock file yet");
    TempDir dir;
    const std::string file = EntryFileForAll(dir);
    if (!lock_file_there) {
      ASSERT_EQ(unlink((file + "-lock").c_str()), 0);
    }
    // Opens, reads one entry, and stays open until killed.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    fflush(nullptr);
    const pid_t reader = fork();
    if (reader == 0) {
      close(ready[0]);
      std::string found = BecomeUser(kOtherUser) ? "" : "cannot become the user";
      PositionBlock block;
      std::memset(&block, 0, sizeof block);
      if (found.empty() && LKUP_Open(file.c_str(), &block) == 0) {
        std::vector<unsigned char> data(READ_DATA_LENGTH);
        QuietStdout quiet;
        found = std::to_string(
            LKUP_Find3_first(&block, EntryText(1).c_str(), EntryKind(1).c_str(), data.data()));
      }
      if (write(ready[1], found.data(), found.size()) < 0) _exit(1);
      close(ready[1]);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char got[64] = {};
    ASSERT_GT(read(ready[0], got, sizeof got - 1), 0);
    close(ready[0]);
    EXPECT_STREQ(got, "1") << "the reader's own lookup";
    const Outcome find = RunAs(0, [&] { return FindOne(file) + " " + Check(file); });
    EXPECT_EQ(find.text, "found 1 check 0");
    const Outcome inserts = RunAs(0, Bounded([&] { return InsertTen(file, 100); }));
    EXPECT_EQ(inserts.text, kTenInserted);
    EXPECT_LT(inserts.seconds, kNoWait) << "writers waited for a reader between its calls";
    EXPECT_EQ(RunAs(kThirdUser, [&] { return FindOne(file); }).text, "found 1");
    kill(reader, SIGKILL);
    waitpid(reader, nullptr, 0);
  }
}

// Another user who makes <name>-lock in a shared directory before the
// owner creates <name>: the creation fails and names the file in the way,
// or gives the owner a file it can write.
TEST(PlantedLockFileTest, NeverTurnsTheOwnersNewFileReadOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  const std::string file = dir.File("a.dat");
  const Outcome planted = RunAs(kOtherUser, [&] {
    const int fd = open((file + "-lock").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    return std::string(fd >= 0 ? "planted" : std::strerror(errno));
  });
  ASSERT_EQ(planted.text, "planted");
  const Outcome created = RunAs(kOwnerUser, [&] {
    QuietStdout quiet;
    const int32_t status = LKUP_Create(file.c_str());
    return std::to_string(status) + " " + (status != 0 ? Failure() : InsertOne(file, 1));
  });
  if (created.text.rfind("0 ", 0) == 0) {
    EXPECT_EQ(created.text, "0 insert 0");
  } else {
    EXPECT_EQ(created.text.substr(0, 3), "25 ");
    EXPECT_NE(created.text.find(file + "-lock"), std::string::npos) << created.text;
    struct stat st;
    EXPECT_NE(stat(file.c_str(), &st), 0) << "a file was left behind the failed creation";
  }
}

// Readers without write access looping check and full scans while several
// writers commit single inserts and one writes a transaction large enough
// that LMDB spills its dirty pages into the file before it ends (and then
// aborts it): no reader ever meets a page being rewritten, and nothing a
// writer was told is stored is lost.
TEST(LocklessRaceTest, ReadersWithoutTheTableStayCleanBesideWritersAndASpill) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // A spill needs over 512 MiB of dirty pages: on a tmpfs of its own.
  const std::string mount_point = dir.File("ram");
  ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
  const bool ram = mount("lkup-race", mount_point.c_str(), "tmpfs", 0, "size=1600m,mode=0755") == 0;
  const std::string file = (ram ? mount_point : dir.path()) + "/dict.ent";
  MakeEntryFile(file, kBase);
  const auto until = Clock::now() + std::chrono::seconds(6);

  auto reader = [&] {
    std::string bad;
    int rounds = 0;
    while (Clock::now() < until && bad.empty()) {
      char report[256];
      const int16_t check = recmgr_check_file(file.c_str(), report, sizeof report);
      if (check != 0) bad = "check " + std::to_string(check) + ": " + report;
      PositionBlock block;
      std::memset(&block, 0, sizeof block);
      const int32_t open = LKUP_Open(file.c_str(), &block);
      if (open != 0 && bad.empty()) bad = "open " + std::to_string(open);
      if (open == 0) {
        std::map<uint32_t, int> counts;
        int damaged = 0;
        const int end = ScanKey(&block, 0, &counts, &damaged);
        if ((end != 9 || damaged != 0) && bad.empty())
          bad = "scan ended " + std::to_string(end) + ", damaged " + std::to_string(damaged);
        LKUP_Close(&block);
      }
      LKUP_Stop();
      ++rounds;
    }
    return bad.empty() ? "clean " + std::to_string(rounds > 0) : bad;
  };
  // Single inserts; reports the ids stored as "+id" and anything but 0 or
  // 85 (a writer kept waiting by the large transaction) as a fault.
  auto writer = [&](uint32_t first) {
    std::string out;
    for (uint32_t id = first; Clock::now() < until; ++id) {
      const std::string got = InsertOne(file, id);
      if (got == "insert 0")
        out += "+" + std::to_string(id);
      else if (got != "insert 85")
        return "fault " + got;
    }
    return out;
  };
  // One transaction of 150,000 records of 3,000 bytes that do not compress
  // (a page each: LMDB spills past 131,071 dirty pages or runs of them),
  // then aborted.  Only spilled pages reach the file before a commit, so a
  // file grown by much more than its free pages could hold tells a spill.
  auto spiller = [&] {
    PositionBlock block;
    std::memset(&block, 0, sizeof block);
    if (LKUP_Open(file.c_str(), &block) != 0) return std::string("open failed");
    uint32_t length = 0;
    if (BTRCALL(RM_OP_BEGIN_TRANSACTION, nullptr, nullptr, &length, nullptr, 0, 0) != 0)
      return std::string("begin failed");
    struct stat before, after;
    stat(file.c_str(), &before);
    uint64_t noise = 88172645463325252ull;
    std::string result;
    for (uint32_t id = 500000; id < 500000 + kSpillRecords && result.empty(); ++id) {
      std::vector<unsigned char> record = MakeEntry(id);
      while (record.size() < 3000) {
        noise ^= noise << 13, noise ^= noise >> 7, noise ^= noise << 17;
        record.push_back(static_cast<unsigned char>(noise | 1));
      }
      const int32_t s = LKUP_Insert(&block, record.data(), uint32_t(record.size()));
      if (s != 0) result = "insert " + std::to_string(s);
    }
    BTRCALL(RM_OP_ABORT_TRANSACTION, nullptr, nullptr, &length, nullptr, 0, 0);
    LKUP_Close(&block);
    LKUP_Stop();
    stat(file.c_str(), &after);
    const bool spilled = after.st_size > before.st_size + (off_t(64) << 20);
    return result.empty() ? std::string(spilled ? "spilled" : "did not spill") : result;
  };

  std::vector<std::unique_ptr<Child>> runs;
  for (int i = 0; i < 2; ++i) runs.push_back(std::make_unique<Child>(kOtherUser, reader));
  for (uint32_t w = 0; w < 3; ++w)
    runs.push_back(std::make_unique<Child>(0, [&, w] { return writer(1000 + w * 100000); }));
  Child spilling(0, [&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return spiller();
  });
  std::vector<uint32_t> stored = kBase;
  for (size_t i = 0; i < runs.size(); ++i) {
    const Outcome o = runs[i]->Finish();
    if (i < 2) {
      EXPECT_EQ(o.text, "clean 1") << "reader " << i;
      continue;
    }
    EXPECT_EQ(o.text.find("fault"), std::string::npos) << o.text;
    for (size_t at = o.text.find('+'); at != std::string::npos; at = o.text.find('+', at + 1))
      stored.push_back(uint32_t(std::stoul(o.text.substr(at + 1))));
  }
  EXPECT_GT(stored.size(), kBase.size() + 30) << "the writers hardly wrote";
  const Outcome spill = spilling.Finish();
  if (ram && kMustSpill) {
    EXPECT_EQ(spill.text, "spilled");
  } else {
    EXPECT_TRUE(spill.text == "spilled" || spill.text == "did not spill") << spill.text;
  }
  EXPECT_EQ(ExpectExactly(ReadBack(file), stored, {}), "");
  if (ram) umount2(mount_point.c_str(), MNT_DETACH);
}

// A lock file an earlier version left readable by all, with a user who
// may only read keeping a read lock on every byte of it and on the data
// file's presence byte (so that no opener is ever first, and the lock file
// never made anew): the owner still opens and reads, without the table.
TEST(ReaderLockTest2, AnOldLockFileLockedWholeNeverStopsAnOpenOrARead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  TempDir dir;
  const std::string file = EntryFileForAll(dir);
  ASSERT_EQ(chmod((file + "-lock").c_str(), 0644), 0);
  LockHolder lock_file(file + "-lock", LockHolder::kPosixRead, 0, 0);
  LockHolder presence(file, LockHolder::kOfdRead, kEnd - 3, 1);
  ASSERT_EQ(lock_file.result(), 0);
  ASSERT_EQ(presence.result(), 0);
  const Outcome find = RunAs(0, Bounded([&] { return FindOne(file) + " " + Check(file); }));
  EXPECT_EQ(find.text, "found 1 check 0");
  EXPECT_LT(find.seconds, kNoWait);
  const Outcome insert = RunAs(0, [&] {
    PositionBlock block;
    std::memset(&block, 0, sizeof block);
    if (LKUP_Open(file.c_str(), &block) != 0) return std::string("open failed");
    const std::vector<unsigned char> record = MakeEntry(100);
    const int32_t s = LKUP_Insert(&block, record.data(), uint32_t(record.size()));
    const std::string why = Failure();
    LKUP_Close(&block);
    LKUP_Stop();
    return "insert " + std::to_string(s) + ": " + why;
  });
  EXPECT_EQ(insert.text.substr(0, 10), "insert 85:") << insert.text;
  EXPECT_NE(insert.text.find("-lock"), std::string::npos) << insert.text;
}

// Readers without write access whose calls overlap without a gap (many
// threads of one process, reading all the time): a writer's commit still
// gets in, as new calls hold back while it waits.
TEST(ReaderLockTest2, OverlappingReadersNeverStarveAWriter) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  TempDir dir;
  const std::string file = EntryFileForAll(dir);
  const auto until = Clock::now() + std::chrono::seconds(8);
  Child readers(kOtherUser, [&] {
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
      threads.emplace_back([&] {
        PositionBlock block;
        std::memset(&block, 0, sizeof block);
        if (LKUP_Open(file.c_str(), &block) != 0) {
          ++bad;
          return;
        }
        std::vector<unsigned char> data(READ_DATA_LENGTH);
        while (Clock::now() < until) {
          std::map<uint32_t, int> counts;
          int damaged = 0;
          if (ScanKey(&block, 0, &counts, &damaged) != 9 || damaged != 0) ++bad;
        }
        LKUP_Close(&block);
      });
    for (std::thread& t : threads) t.join();
    return "bad " + std::to_string(bad.load());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Outcome inserts = RunAs(0, [&] { return InsertTen(file, 100); });
  EXPECT_EQ(inserts.text, kTenInserted);
  EXPECT_EQ(readers.Finish().text, "bad 0");
}

// Writers queued behind a kept mark: each call gives 85 within one bound,
// though it waited first for the gate and then for the mark.
TEST(ReaderLockTest2, AQueuedWriterWaitsOneBoundNotTwo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  TempDir dir;
  const std::string file = EntryFileForAll(dir);
  LockHolder mark(file, LockHolder::kOfdRead, kEnd, 1);
  ASSERT_EQ(mark.result(), 0);
  std::vector<std::unique_ptr<Child>> writers;
  for (uint32_t id = 100; id < 103; ++id) {
    writers.push_back(
        std::make_unique<Child>(0, Bounded([&, id] { return InsertOne(file, id); })));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (auto& w : writers) {
    const Outcome o = w->Finish();
    EXPECT_EQ(o.text, "insert 85");
    EXPECT_LT(o.seconds, kWithinOneBound)
        << "waited for the gate, then a whole bound more for the mark";
  }
}

#ifdef LKUP_TOOL_PATH
// The operator's load beside a user who keeps a read lock on the readers'
// mark on purpose: every commit is held back, and the load gives up within
// its bound, saying why, instead of waiting without end.
TEST(ReaderLockToolTest, LoadBesideAKeptMarkEndsWithinItsBound) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  TempDir dir;
  const std::string file = EntryFileForAll(dir);
  LockHolder holder(file, LockHolder::kOfdRead, kEnd, 1);
  ASSERT_EQ(holder.result(), 0);
  ToolOptions o;
  o.input = "operator\tA\tx\n";
  o.timeout_seconds = 40;
  const ToolResult r = RunTool({"load", file}, o);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_LT(r.seconds, 30) << "the load waited past any bound";
  EXPECT_NE(r.err.find("a reader without write access"), std::string::npos) << r.err;
  // The commit's wait is the load's own bound too.
  const ToolResult quick = RunTool({"load", "--wait", "1", file}, o);
  EXPECT_EQ(quick.status, 3) << quick.err;
  EXPECT_LT(quick.seconds, 4) << "the commit waited past --wait";
  EXPECT_EQ(RunAs(kThirdUser, [&] { return FindOne(file); }).text, "found 1");
}
#endif

}  // namespace
}  // namespace reliability
