// Files treated the way operators, careless scripts and other users of a
// shared machine treat them: lock files deleted and files renamed over
// while in use, full disks, names planted in shared directories, threads
// and processes that deadlock, fork or end at the wrong moment.  Each case
// checks that nothing acknowledged is lost, nothing hangs or crashes, and
// nothing is written through a planted name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "entry_records.h"
#include "file_checks.h"
#include "lkup.h"
#include "recmgr.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Ids 1 to 20, the starting content of many tests here. The ids those tests insert later begin at
// 50, so an added record can't be mistaken for one of these.
const std::vector<uint32_t> kBase = IdRange(1, 20);

int32_t Insert(PositionBlock* block, uint32_t id) {
  const std::vector<unsigned char> record = MakeEntry(id);
  return LKUP_Insert(block, record.data(), static_cast<uint32_t>(record.size()));
}

// Without client the call goes through BTRCALL, and the transaction belongs to the calling thread;
// with client it belongs to that id, whichever thread calls. No block is passed, so a transaction
// isn't tied to one file.
int16_t Transaction(uint16_t op, void* client = nullptr) {
  uint32_t length = 0;
  return client ? BTRCALLID(op, nullptr, nullptr, &length, nullptr, 0, 0, client)
                : BTRCALL(op, nullptr, nullptr, &length, nullptr, 0, 0);
}

// A position block of a BTRCALLID client.
struct ClientBlock {
  // Only the first byte is set, so two blocks made with the same letter are one client and share
  // its transaction, and different letters are different clients.
  uint8_t id[RM_CLIENT_ID_SIZE] = {};
  PositionBlock block;
  // A constructor can't return the status, so it is kept in open_status, which the caller must
  // check before using the block.
  ClientBlock(char who, const std::string& file) {
    id[0] = static_cast<uint8_t>(who);
    std::memset(&block, 0, sizeof block);
    std::vector<char> name(file.begin(), file.end());
    // The terminator counts in the key length, which is passed in eight bits: path and terminator
    // together must stay within 255 bytes.
    name.push_back('\0');
    uint32_t length = 0;
    open_status = BTRCALLID(RM_OP_OPEN, &block, nullptr, &length, name.data(),
                            static_cast<uint8_t>(name.size()), RM_OPEN_NORMAL, id);
  }
  int16_t Insert(uint32_t entry) {
    std::vector<unsigned char> record = MakeEntry(entry);
    uint32_t length = static_cast<uint32_t>(record.size());
    // The record manager writes the key back into this buffer, so it has the largest size that the
    // eight-bit key length can state.
    char key[255] = {};
    return BTRCALLID(RM_OP_INSERT, &block, record.data(), &length, key, sizeof key, 0, id);
  }
  int16_t Do(uint16_t op) { return Transaction(op, id); }
  int16_t open_status;
};

// Runs body in a child process and gives its exit code, or -1 when it did
// not end within limit (it is killed then): the cases that used to hang.
int RunBounded(const std::function<int()>& body, seconds limit) {
  // Output still buffered here would be copied into the child and could then appear twice.
  fflush(nullptr);
  const pid_t pid = fork();
  // _exit keeps the child from running the parent's exit handlers and from returning into the test
  // runner. Only the low eight bits of body's result reach the parent, so bodies return small
  // non-negative codes.
  if (pid == 0) _exit(body());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // With WNOHANG waitpid gives 0 while the child runs, so the loop polls about every 10 ms and
  // ends as soon as the child has been reaped.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // SIGKILL can't be caught, so this blocking wait ends soon and leaves no zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A crash stays apart from both an exit code and the -1 of a timeout: a child ended by signal 11
  // gives 139.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Matches anywhere in the name, so the "-lock" companion of a temporary file counts too. The order
// is whatever the directory gives; callers compare with an empty list or a single name.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".creating.") != std::string::npos)
      found.push_back(e.path().filename().string());
  return found;
}

// The statuses of another process's open and insert of entry 900.
std::pair<int, int> ChildOpensAndInserts(const std::string& file) {
  Child child({"insert", file, "900", "1"});
  Report report;
  // -1 marks a report that never came, so a child that dies early can't pass for one that got
  // status 0.
  std::pair<int, int> status{-1, -1};
  while (child.ReadReport(&report)) {
    // Only the first report after the open is kept as the insert's status; later ones can't
    // overwrite it unless it was itself -1.
    if (report.id == kReportOpen)
      status.first = report.status;
    else if (status.second == -1)
      status.second = report.status;
  }
  child.Wait();
  return status;
}

// The child goes on to insert entry 900 after its open, so a caller that checks the contents
// afterwards has to allow for that id.
int OpenStatusOfChild(const std::string& file) { return ChildOpensAndInserts(file).first; }

// --- Files deleted and replaced while in use ------------------------------

TEST(InUseTest, DeletedLockFileIsNotRebuiltWhileTheFileIsOpen) {
  TempDir dir;
  const std::string file = dir.File("words.ent");
  MakeEntryFile(file, kBase);
  PositionBlock block;
  ASSERT_EQ(LKUP_Open(file.c_str(), &block), 0);
  ASSERT_EQ(Insert(&block, 100), 0);
  ASSERT_EQ(unlink((file + "-lock").c_str()), 0);
  // Another process reads it without a table, and may not write.
  EXPECT_EQ(ChildOpensAndInserts(file), std::make_pair(0, 85));
  // Must be checked while the block is still open: the child has come and gone, and had it made a
  // new lock file, two processes could each have held a writer lock on the same data.
  EXPECT_FALSE(fs::exists(file + "-lock")) << "a second lock table beside the first";
  // unlink took away only the name; the block that was already open goes on writing as before.
  EXPECT_EQ(Insert(&block, 101), 0);
  ASSERT_EQ(LKUP_Close(&block), 0);
  // Closing the block isn't enough for the next step: the process has to let go of the file
  // altogether before another opener counts as the first.
  ASSERT_EQ(LKUP_Stop(), 0);
  // Once nobody has it open, the lock file is made anew.
  EXPECT_EQ(OpenStatusOfChild(file), 0);
  std::vector<uint32_t> all = kBase;
  all.push_back(100);
  all.push_back(101);
  // 900 is passed as a possible id because the second child also tried to insert it; 100 and 101
  // were acknowledged and must be there.
  EXPECT_EQ(ExpectExactly(ReadBack(file), all, {900}), "");
}

// A backup renamed over a file that a block has open, then opened again,
// by this process or by another: the new opener gets the backup at once,
// with a lock table of its own, and the old block goes on with the old
// file, which has no name any more.
class RenamedOverTest : public ::testing::TestWithParam<bool> {};

TEST_P(RenamedOverTest, OpenOfTheReplacementGetsItAtOnce) {
  const bool same_process = GetParam();
  TempDir dir;
  const std::string file = dir.File("words.ent");
  const std::string backup = dir.File("backup.ent");
  MakeEntryFile(file, kBase);
  // Ids 500 to 509 share nothing with kBase, so the final check shows which of the two files the
  // name leads to.
  const std::vector<uint32_t> restored = IdRange(500, 10);
  MakeEntryFile(backup, restored);
  PositionBlock old_block, new_block;
  ASSERT_EQ(LKUP_Open(file.c_str(), &old_block), 0);
  // Only the entry file is renamed. Whatever stands at the "-lock" name beside it was made for the
  // old file, and the new opener must not take it for its own.
  ASSERT_EQ(rename(backup.c_str(), file.c_str()), 0);
  if (same_process) {
    ASSERT_EQ(LKUP_Open(file.c_str(), &new_block), 0);
    EXPECT_EQ(Insert(&new_block, 600), 0);
  } else {
    EXPECT_EQ(ChildOpensAndInserts(file), std::make_pair(0, 0));
  }
  // Done after the new opener's insert, so both files are in use by now and the old block must
  // still be able to write.
  EXPECT_EQ(Insert(&old_block, 100), 0) << "the old file, unnamed now";
  ASSERT_EQ(LKUP_Close(&old_block), 0);
  if (same_process) {
    EXPECT_EQ(LKUP_Close(&new_block), 0);
  }
  ASSERT_EQ(LKUP_Stop(), 0);
  std::vector<uint32_t> expected = restored;
  // The file must hold the ten restored ids plus 600 from this process or 900 from the child; any
  // id of kBase would mean that the old file was read.
  expected.push_back(same_process ? 600 : 900);
  EXPECT_EQ(ExpectExactly(ReadBack(file), expected, {100}), "");
}

INSTANTIATE_TEST_SUITE_P(ByWhom, RenamedOverTest, ::testing::Values(true, false),
                         [](const auto& info) {
                           return info.param ? "SameProcess" : "OtherProcess";
                         });

// --- Full disks -------------------------------------------------------------

// A small tmpfs (root only), filled to leave `room` bytes.
class SmallDisk {
 public:
  explicit SmallDisk(const TempDir& dir) : path_(dir.File("small")) {
    fs::create_directory(path_);
    // A failed mount leaves a plain directory and mounted() false. Tests must then skip, or
    // LeaveRoom would fill the real disk.
    mounted_ = mount("lkup-rel", path_.c_str(), "tmpfs", 0, "size=2m") == 0;
  }
  ~SmallDisk() {
    // MNT_DETACH takes the mount away even while something in it is still open. The tests declare
    // the TempDir first, so this runs before the directory itself is removed.
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Fills the disk to the last byte and then gives room back, so the result doesn't depend on what
  // the file system keeps for itself. The ASSERT inside returns from this method only, not from
  // the test.
  void LeaveRoom(off_t room) {
    const std::string filler = File("filler");
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char> block(4096, 'x');
    // Ends when a write fails because the disk is full. The last successful write may be short, so
    // the size is taken from the file and not from a count of blocks.
    while (write(fd, block.data(), block.size()) > 0) {
    }
    const off_t size = lseek(fd, 0, SEEK_END);
    // A filler of 2097152 bytes with a room of 49152 is cut to 2048000. A filler no larger than
    // room is emptied.
    ASSERT_EQ(ftruncate(fd, size > room ? size - room : 0), 0);
    close(fd);
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST(FullDiskTest, CreateGives25AndLeavesNothing) {
  TempDir dir;
  SmallDisk disk(dir);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  disk.LeaveRoom(48 * 1024);  // room for the data pages, not for the lock file
  const std::string file = disk.File("words.ent");
  // Creation runs in another process so that a SIGBUS would end the child, where WIFEXITED shows
  // it, and not the test run.
  Child child({"create", file});
  // Starts at -1, so a child that dies before reporting fails the comparison with 25.
  Report report{0, -1};
  child.ReadReport(&report);
  const int wait_status = child.Wait();
  ASSERT_TRUE(WIFEXITED(wait_status)) << DescribeWait(wait_status);
  EXPECT_EQ(report.status, 25);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(disk.File("")))
    names.push_back(e.path().filename().string());
  // Leaves no place for the entry file, its lock file or a temporary name.
  EXPECT_EQ(names, std::vector<std::string>{"filler"});
}

TEST(FullDiskTest, FirstOpenAfterCreationGives18AndChangesNothing) {
  TempDir dir;
  SmallDisk disk(dir);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  const std::string file = disk.File("words.ent");
  {
    QuietStdout quiet;
    // Created while the disk still has room; only the open that follows is meant to run short.
    ASSERT_EQ(LKUP_Create(file.c_str()), 0);
  }
  // A file whose lock file is still to be made (copied, or made before).
  ASSERT_EQ(unlink((file + "-lock").c_str()), 0);
  const std::string before = ReadWholeFile(file);
  disk.LeaveRoom(8 * 1024);
  Child child({"insert", file, "1", "1"});
  Report report;
  int open_status = -1;
  while (child.ReadReport(&report))
    if (report.id == kReportOpen) open_status = report.status;
  const int wait_status = child.Wait();
  ASSERT_TRUE(WIFEXITED(wait_status)) << DescribeWait(wait_status);
  EXPECT_EQ(open_status, 18);
  EXPECT_EQ(ReadWholeFile(file), before);
  EXPECT_FALSE(fs::exists(file + "-lock"));
}

// A process trusts a file it has walked, but not a length it has not seen:
// a file cut short in place since its first open gives 30, never SIGBUS.
TEST(InUseTest, FileTruncatedInPlaceAfterItsFirstOpenGives30) {
  TempDir dir;
  const std::string file = dir.File("words.ent");
  // 400 entries make the file large enough that half of it is a real loss of pages already walked.
  MakeEntryFile(file, IdRange(1, 400));
  PositionBlock block;
  ASSERT_EQ(LKUP_Open(file.c_str(), &block), 0);
  ASSERT_EQ(LKUP_Close(&block), 0);
  ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(fs::file_size(file) / 2)), 0);
  // There is no LKUP_Stop since the first open, so the process may still rely on what it learned
  // then; the length has to be looked at again.
  EXPECT_EQ(LKUP_Open(file.c_str(), &block), 30);
  LKUP_Stop();
}

// --- Names planted in a shared directory -----------------------------------

class SharedDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = dir_.File("shared");
    ASSERT_EQ(mkdir(shared_.c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask, so the mode is set again here. The sticky bit makes it
    // like /tmp: others may add names but not remove those of another user.
    ASSERT_EQ(chmod(shared_.c_str(), 01777), 0);
    victim_ = dir_.File("victim");
    WriteWholeFile(victim_, "precious");
    file_ = shared_ + "/words.ent";
  }
  // The names a creation by this process would use next.
  std::vector<std::string> TempNames() const {
    // For process 4242 the first is words.ent.creating.4242.1. Eight numbers are covered so that a
    // test needn't know which one the creation takes. The names hold this process's id, so Create
    // must run here and not in a child.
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

TEST_F(SharedDirTest, SymlinkAtTheTemporaryNameFailsTheCreation) {
  // Symlinks to a file outside and to a name not yet there, which a
  // creation through them would make.
  const std::string target = dir_.File("made-through-a-symlink");
  const std::vector<std::string> names = TempNames();
  // Even indexes point to the name that doesn't exist, odd ones to the victim. Following the first
  // kind would create a file, following the second would overwrite one.
  for (size_t i = 0; i < names.size(); ++i)
    ASSERT_EQ(symlink(i % 2 ? victim_.c_str() : target.c_str(), names[i].c_str()), 0);
  EXPECT_EQ(Create(), 25);
  EXPECT_EQ(ReadWholeFile(victim_), "precious");
  EXPECT_FALSE(fs::exists(target));
  struct stat st;
  // lstat looks at the name itself, so even a symlink moved into place would be noticed; stat
  // would report a dangling one as absent.
  EXPECT_NE(lstat(file_.c_str(), &st), 0) << "the name must not appear";
}

TEST_F(SharedDirTest, FileOfAnotherUserAtTheTemporaryNameFailsTheCreation) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file";
  for (const std::string& name : TempNames()) {
    WriteWholeFile(name, "");
    ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
    // Open to everyone, so the refusal has to come from the owner and not from the file mode.
    ASSERT_EQ(chmod(name.c_str(), 0666), 0);
  }
  EXPECT_EQ(Create(), 25);
  // The planted files were empty, so any content now would have been written by the creation.
  for (const std::string& name : TempNames()) EXPECT_EQ(ReadWholeFile(name), "") << name;
  struct stat st;
  EXPECT_NE(lstat(file_.c_str(), &st), 0);
}

TEST_F(SharedDirTest, SymlinkAtTheLockFileIsNeverFollowed) {
  ASSERT_EQ(Create(), 0);
  // The file is created properly first, so that the lock file is the only thing replaced.
  ASSERT_EQ(unlink((file_ + "-lock").c_str()), 0);
  ASSERT_EQ(symlink(victim_.c_str(), (file_ + "-lock").c_str()), 0);
  PositionBlock block;
  // Two outcomes are accepted: the open replaces the link with a lock file of its own, or it
  // refuses with 46. The victim must be unchanged in both, so it is checked before the branch.
  const int32_t status = LKUP_Open(file_.c_str(), &block);
  EXPECT_EQ(ReadWholeFile(victim_), "precious");
  if (status == 0) {
    struct stat st;
    ASSERT_EQ(lstat((file_ + "-lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the opener made its own lock file";
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(Insert(&block, 1), 0);
    LKUP_Close(&block);
  } else {
    EXPECT_EQ(status, 46);
  }
  LKUP_Stop();
}

TEST_F(SharedDirTest, AnotherUsersFileAtTheLockFileIsNeverUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file";
  ASSERT_EQ(Create(), 0);
  const std::string lock = file_ + "-lock";
  WriteWholeFile(lock, std::string(200000, '\0'));
  ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(lock.c_str(), 0666), 0);
  PositionBlock block;
  // Unlike with the symlink, a refusal isn't accepted here: the open must succeed with a lock file
  // that this user owns.
  ASSERT_EQ(LKUP_Open(file_.c_str(), &block), 0);
  struct stat st;
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid()) << "the lock table of another user's file";
  EXPECT_EQ(Insert(&block, 1), 0);
  LKUP_Close(&block);
  LKUP_Stop();
}

TEST(CreateTest, OverADanglingSymlinkGives25) {
  TempDir dir;
  const std::string file = dir.File("words.ent");
  // The name is taken although its target is missing, so a check that follows links would call it
  // free.
  ASSERT_EQ(symlink(dir.File("nowhere").c_str(), file.c_str()), 0);
  QuietStdout quiet;
  EXPECT_EQ(LKUP_Create(file.c_str()), 25);
  EXPECT_TRUE(Leftovers(dir.path()).empty());
}

TEST(CreateTest, LeftoversOfDeadCreatorsAreRemoved) {
  TempDir dir;
  const std::string file = dir.File("words.ent");
  // Leftovers as a creator killed at any step leaves them.
  for (int round = 0; round < 10; ++round) {
    Child child({"create", file});
    // The delays run from 0 to 4500 microseconds in steps of 500, to catch the creator at
    // different points of its work.
    std::this_thread::sleep_for(std::chrono::microseconds(500 * round));
    child.Kill(SIGKILL);
    // Reaps the creator, so that its process id no longer belongs to a process when the later
    // creation looks at the leftovers.
    child.Wait();
  }
  // A child that has ended and been reaped gives an id that was real but is no longer in use.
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
  // The stale pair and whatever the killed creators left must be gone; the name with this
  // process's id must remain, since its owner is alive.
  EXPECT_EQ(Leftovers(dir.path()), std::vector<std::string>{fs::path(live).filename().string()});
}

// --- Waits that must end ----------------------------------------------------

TEST(WaitTest, OneThreadForTwoClientsNeverWaitsForItself) {
  TempDir dir;
  const std::string file = dir.File("words.ent");
  MakeEntryFile(file, kBase);
  const int result = RunBounded(
      [&] {
        // The blocks are opened inside the child, since a block opened before a fork can't be used
        // there. One thread drives A and B, while C competes for the writer lock from a second
        // thread.
        ClientBlock a('A', file), b('B', file), c('C', file);
        if (a.open_status || b.open_status || c.open_status) return 10;
        std::atomic<bool> stop{false};
        std::thread single([&] {
          for (uint32_t id = 1000; !stop.load(); ++id)
            if (c.Insert(id) != 0) return;
        });
        // The exit code tells the step that failed: 10 an open, 11 A's begin or insert, 12 B's, 13
        // the end of A's transaction.
        int bad = 0;
        for (uint32_t round = 0; round < 200 && !bad; ++round) {
          if (a.Do(RM_OP_BEGIN_TRANSACTION) != 0 || a.Insert(5000 + round) != 0) bad = 11;
          // A's transaction can only be ended by this same thread, so B's insert must come back
          // with 85; waiting for A would never end.
          if (!bad && (b.Do(RM_OP_BEGIN_TRANSACTION) != 0 || b.Insert(8000 + round) != 85))
            bad = 12;
          // Each round ends both transactions, even after a failure, so that the next begin isn't
          // refused and C's thread can finish and be joined.
          b.Do(RM_OP_ABORT_TRANSACTION);
          if (a.Do(RM_OP_END_TRANSACTION) != 0 && !bad) bad = 13;
        }
        stop = true;
        single.join();
        return bad;
      },
      seconds(120));
  EXPECT_EQ(result, 0) << "-1: the thread waited for the writer lock it held";
}

// Two transactions over two files, taken in opposite orders by two threads
// or by two processes.
class OppositeOrderTest : public ::testing::TestWithParam<bool> {};

TEST_P(OppositeOrderTest, OneSideGets85AndNothingAcknowledgedIsLost) {
  const bool processes = GetParam();
  TempDir dir;
  const std::string one = dir.File("one.ent"), two = dir.File("two.ent");
  MakeEntryFile(one, kBase);
  MakeEntryFile(two, kBase);
  // Shared by threads and forked processes alike: a count of arrivals, and
  // each side's statuses.
  auto* shared = static_cast<std::atomic<int>*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  // Anonymous shared memory stays common to both sides of a fork, so the results written by the
  // child and its own child can be read here.
  ASSERT_NE(shared, MAP_FAILED);
  new (&shared[0]) std::atomic<int>(0);
  auto side = [&](char who, const std::string& first, const std::string& second, uint32_t id) {
    // Both blocks carry the same letter and so are one client: the transaction begun through a
    // also covers the insert through b.
    ClientBlock a(who, first), b(who, second);
    int second_status = -1;
    if (a.open_status == 0 && b.open_status == 0 && a.Do(RM_OP_BEGIN_TRANSACTION) == 0 &&
        a.Insert(id) == 0) {
      // Neither side goes on until both hold their first file. Without this one side could finish
      // before the other began, and the orders would never cross.
      shared[0].fetch_add(1);
      while (shared[0].load() < 2) std::this_thread::yield();
      second_status = b.Insert(id + 1);
      // The abort undoes the insert into the first file and lets go of it, which is what the other
      // side may be waiting for.
      a.Do(second_status == 0 ? RM_OP_END_TRANSACTION : RM_OP_ABORT_TRANSACTION);
    }
    // X reports in slot 1 and Y in slot 2; -1 means that the side never reached its second insert.
    shared[who == 'X' ? 1 : 2].store(second_status);
    return 0;
  };
  const int result = RunBounded(
      [&] {
        if (processes) {
          const pid_t other = fork();
          if (other == 0) _exit(side('Y', two, one, 300));
          side('X', one, two, 100);
          waitpid(other, nullptr, 0);
        } else {
          std::thread y([&] { side('Y', two, one, 300); });
          side('X', one, two, 100);
          y.join();
        }
        return 0;
      },
      seconds(60));
  ASSERT_EQ(result, 0) << "-1: the two writers deadlocked";
  const int x = shared[1].load(), y = shared[2].load();
  // X and Y may end with 85 and 0, 0 and 85, or 85 and 85. Both 0 is impossible, as each would
  // have written a file the other still held.
  EXPECT_TRUE((x == 85 && (y == 0 || y == 85)) || (y == 85 && x == 0)) << x << " " << y;
  // What was committed is there, in both files, and nothing else.
  std::vector<uint32_t> in_one = kBase, in_two = kBase;
  if (x == 0) {
    in_one.push_back(100);
    in_two.push_back(101);
  }
  // Y begins with the second file, so its 300 is there and its 301 in the first, the reverse of
  // X's 100 and 101.
  if (y == 0) {
    in_two.push_back(300);
    in_one.push_back(301);
  }
  EXPECT_EQ(ExpectExactly(ReadBack(one), in_one), "");
  EXPECT_EQ(ExpectExactly(ReadBack(two), in_two), "");
  munmap(shared, 4096);
}

INSTANTIATE_TEST_SUITE_P(ByWhom, OppositeOrderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Processes" : "Threads"; });

TEST(ForkTest, ChildClosesABlockThatAThreadWasInsertingThroughAtOnce) {
  TempDir dir;
  const std::string file = dir.File("words.ent");
  MakeEntryFile(file, kBase);
  PositionBlock block;
  ASSERT_EQ(LKUP_Open(file.c_str(), &block), 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The status is ignored: the inserts only keep the block busy, so that a fork is likely to
    // fall in the middle of one.
    for (uint32_t id = 1000; !stop.load(); ++id) Insert(&block, id);
  });
  int hung = 0, wrong = 0;
  for (int round = 0; round < 30; ++round) {
    // A forked child has only the thread that forked. A lock the writer held at that moment would
    // never be released there, so the close must answer 3 without waiting for it. Thirty rounds
    // make it likely that some fork hits an insert.
    const int result = RunBounded([&] { return LKUP_Close(&block) == 3 ? 0 : 1; }, seconds(10));
    hung += result == -1;
    wrong += result > 0;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(hung, 0) << "children that waited for the parent's block";
  EXPECT_EQ(wrong, 0);
  // The children's attempts must not have touched the parent's block, which still closes normally.
  EXPECT_EQ(LKUP_Close(&block), 0);
  LKUP_Stop();
}

TEST(ThreadEndTest, TransactionOfAThreadThatEndedIsAborted) {
  TempDir dir;
  const std::string file = dir.File("words.ent");
  MakeEntryFile(file, kBase);
  PositionBlock block;
  ASSERT_EQ(LKUP_Open(file.c_str(), &block), 0);
  // The thread ends with its transaction open. An ASSERT in here leaves only the lambda, so the
  // test itself goes on to the checks below.
  std::thread([&] {
    ASSERT_EQ(Transaction(RM_OP_BEGIN_TRANSACTION), 0);
    ASSERT_EQ(Insert(&block, 500), 0);
  }).join();
  EXPECT_EQ(Insert(&block, 501), 0) << "the ended thread's transaction still holds the file";
  // A new thread is not taken for the owner of the ended one.
  int16_t end_status = -1;
  // The system may give this thread the identity of the ended one, so it must not inherit the
  // transaction; 39 says it has none to end.
  std::thread([&] { end_status = Transaction(RM_OP_END_TRANSACTION); }).join();
  EXPECT_EQ(end_status, 39);
  EXPECT_EQ(LKUP_Close(&block), 0);
  EXPECT_EQ(LKUP_Stop(), 0);
  std::vector<uint32_t> all = kBase;
  all.push_back(501);
  // 500 isn't among the expected ids: the insert was acknowledged, but its transaction never
  // ended.
  EXPECT_EQ(ExpectExactly(ReadBack(file), all), "");
}

// Another process holds a transaction after growing the file past this
// process's map; a thread here waits to write.  A read on another block
// must not wait for either.
TEST(WaitTest, ReadIsNotHeldBehindAnotherProcessTransaction) {
  TempDir dir;
  const std::string file = dir.File("words.ent");
  MakeEntryFile(file, kBase);
  setenv("RECMGR_MAP_SIZE", "1048576", 1);
  PositionBlock writing, reading;
  ASSERT_EQ(LKUP_Open(file.c_str(), &writing), 0);
  ASSERT_EQ(LKUP_Open(file.c_str(), &reading), 0);
  // Unset before the holder starts, so that the small map applies to this process's opens only.
  unsetenv("RECMGR_MAP_SIZE");
  Child holder({"hold", file, "1000", "8000", "40"});
  Report report;
  ASSERT_TRUE(holder.ReadReport(&report));
  ASSERT_EQ(report.id, kReportOpen);
  ASSERT_TRUE(holder.ReadReport(&report));  // its first batch, not yet ended
  ASSERT_EQ(report.id, kReportBegin);
  ASSERT_EQ(report.status, 0);
  // Started while the holder's first batch is still open, so this insert has to queue for the
  // writer lock.
  auto insert = std::async(std::launch::async, [&] { return Insert(&writing, 50); });
  ASSERT_TRUE(holder.ReadReport(&report));
  ASSERT_EQ(report.id, kReportEnd);
  ASSERT_EQ(report.status, 0);
  ASSERT_TRUE(holder.ReadReport(&report));  // holding the second
  ASSERT_EQ(report.status, 0);
  // Entry 1000 is in the batch that has been committed, beyond what this process had mapped at its
  // open. The read may need a larger map just while the insert is waiting.
  auto read = std::async(std::launch::async, [&] {
    std::vector<unsigned char> data(READ_DATA_LENGTH);
    QuietStdout quiet;
    return LKUP_Find3_first(&reading, EntryText(1000).c_str(), EntryKind(1000).c_str(),
                            data.data());
  });
  const bool read_done = read.wait_for(seconds(20)) == std::future_status::ready;
  // The holder is killed before anything is asserted. The destructor of a future from std::async
  // waits for its task, so an early return with the holder alive could hang the test.
  holder.Kill(SIGKILL);
  holder.Wait();
  ASSERT_TRUE(read_done) << "the read waited for another process's transaction";
  EXPECT_EQ(read.get(), 1);
  const int32_t insert_status = insert.get();
  // Whether the insert got its turn or gave up depends on timing; both are right, as only the read
  // is being tested.
  EXPECT_TRUE(insert_status == 0 || insert_status == 85) << insert_status;
  LKUP_Close(&writing);
  LKUP_Close(&reading);
  LKUP_Stop();
}

// --- Limits that must not pass for other faults -----------------------------

TEST(MapTest, LongTransactionOnASmallMapIsNotADiskFull) {
  TempDir dir;
  const std::string file = dir.File("words.ent");
  MakeEntryFile(file, kBase);
  setenv("RECMGR_MAP_SIZE", "1048576", 1);
  PositionBlock block;
  ASSERT_EQ(LKUP_Open(file.c_str(), &block), 0);
  ASSERT_EQ(Transaction(RM_OP_BEGIN_TRANSACTION), 0);
  std::vector<uint32_t> all = kBase;
  int failed = 0;
  // Up to 12000 inserts, ids 1000 to 12999, in a single transaction that outgrows the 1 MiB map.
  // The loop stops at the first failure, whose status the check below shows.
  for (uint32_t id = 1000; id < 13000 && !failed; ++id) {
    failed = Insert(&block, id);
    all.push_back(id);
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(Transaction(failed ? RM_OP_ABORT_TRANSACTION : RM_OP_END_TRANSACTION), 0);
  LKUP_Close(&block);
  LKUP_Stop();
  // Unset after the stop, so that ReadBack and later tests open with the usual map size.
  unsetenv("RECMGR_MAP_SIZE");
  if (!failed) {
    EXPECT_EQ(ExpectExactly(ReadBack(file), all), "");
  }
}

TEST(ReaderSlotTest, MoreOpenBlocksThanReaderSlotsAllRead) {
  TempDir dir;
  const std::string file = dir.File("words.ent");
  MakeEntryFile(file, kBase);
  // The blocks stay open together, which is the point: closing each after its read would free what
  // it uses.
  std::vector<PositionBlock> blocks(2600);
  int open_failures = 0, read_failures = 0;
  std::vector<unsigned char> data(READ_DATA_LENGTH);
  QuietStdout quiet;
  for (PositionBlock& b : blocks) {
    if (LKUP_Open(file.c_str(), &b) != 0) {
      // Failures are counted and not asserted one by one, so a shortage gives one line with its
      // extent and not thousands.
      ++open_failures;
      continue;
    }
    if (LKUP_Find3_first(&b, EntryText(7).c_str(), EntryKind(7).c_str(), data.data()) != 1)
      ++read_failures;
  }
  EXPECT_EQ(open_failures, 0);
  EXPECT_EQ(read_failures, 0);
  // Stops with the blocks still open, which must succeed as well.
  EXPECT_EQ(LKUP_Stop(), 0);
}

// A stored text as long as key 0, and lookups with longer texts that begin
// with it: the record manager writes back the index key only.
TEST(LongTextTest, TextLongerThanItsKeyMatchesNothing) {
  TempDir dir;
  const std::string file = dir.File("words.ent");
  MakeEntryFile(file, kBase);
  const std::string full(ENTRY_KEY_LENGTH, 'q');
  std::vector<unsigned char> record = MakeEntry(7);
  // Fills the key field to its last byte, leaving no terminator in it. Kind and digits stay those
  // of entry 7, so the lookups by those fields still match.
  std::memcpy(record.data(), full.data(), full.size());
  PositionBlock block;
  ASSERT_EQ(LKUP_Open(file.c_str(), &block), 0);
  ASSERT_EQ(LKUP_Insert(&block, record.data(), static_cast<uint32_t>(record.size())), 0);
  const std::string kind = EntryKind(7), digits = EntryDigits(7);
  struct Case {
    const char* name;
    std::function<LookupResult(void*)> call;
    LookupResult expected;
  };
  // Each lookup comes twice: with the exact text, which must give 1, and with a longer one that
  // begins with it, which must give 0. The key written back is cut to the index length, so
  // comparing with it alone would accept the longer text. By the case names the key has 201 bytes:
  // one more makes 202, sixty more 261.
  const Case cases[] = {
      {"Find1_first, the whole key",
       [&](void* d) { return LKUP_Find1_first(&block, full.c_str(), kind.c_str(), d); }, 1},
      {"Find1_first, 202 bytes",
       [&](void* d) { return LKUP_Find1_first(&block, (full + "x").c_str(), kind.c_str(), d); }, 0},
      {"Find3_first, the whole key",
       [&](void* d) { return LKUP_Find3_first(&block, full.c_str(), kind.c_str(), d); }, 1},
      {"Find3_first, 261 bytes",
       [&](void* d) {
         return LKUP_Find3_first(&block, (full + std::string(60, 'x')).c_str(), kind.c_str(), d);
       },
       0},
      {"Find4, key 1", [&](void* d) { return LKUP_Find4(&block, kind.c_str(), digits.c_str(), d); },
       1},
      {"Find4, past key 1",
       [&](void* d) { return LKUP_Find4(&block, kind.c_str(), (digits + "0XYZ").c_str(), d); }, 0},
      {"Find6_first, key 2",
       [&](void* d) { return LKUP_Find6_first(&block, kind.c_str(), digits.c_str(), "0", d); }, 1},
      {"Find6_first, past key 2",
       [&](void* d) { return LKUP_Find6_first(&block, kind.c_str(), digits.c_str(), "0XYZ", d); },
       0},
  };
  QuietStdout quiet;
  for (const Case& c : cases) {
    // A new buffer for each case, so that a record found by one lookup can't be seen by the next.
    std::vector<unsigned char> data(READ_DATA_LENGTH);
    EXPECT_EQ(c.call(data.data()), c.expected) << c.name;
  }
  LKUP_Close(&block);
  LKUP_Stop();
}

}  // namespace
}  // namespace reliability
