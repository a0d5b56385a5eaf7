// An entry file used as a system dictionary: opened by many short-lived
// processes, each relying on a note of a version walked before rather
// than walking it again, and read by users who may not write it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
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

const std::vector<uint32_t> kBase = IdRange(1, 300);

// The helper's probe as lines: "open 0", "scan0 9 300 0", ..., "insert 0".
std::vector<std::string> Probe(const std::string& file, const ChildOptions& options) {
  Child child({"probe", file}, options);
  std::vector<std::string> lines;
  std::string text = child.ReadAllText();
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  const int wait_status = child.Wait();
  EXPECT_TRUE(WIFEXITED(wait_status)) << DescribeWait(wait_status);
  return lines;
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The notes a user's processes keep, in a directory of the test's own.
class WalkNoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    notes_ = dir_.File("notes");
    ASSERT_EQ(mkdir(notes_.c_str(), 0700), 0);
    options_.env.push_back("RECMGR_RUNTIME_DIR=" + notes_);
    file_ = dir_.File("dict.ent");
    MakeEntryFile(file_, kBase);
    // A note is made only once the clock has passed the file's change time.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  std::string OnlyNote() {
    const std::set<std::string> names = Names(notes_);
    return names.size() == 1 ? ReadWholeFile(notes_ + "/" + *names.begin()) : "";
  }
  TempDir dir_;
  std::string notes_, file_;
  ChildOptions options_;
};

TEST_F(WalkNoteTest, AWalkIsNotedAndAnyOtherWriteWalksAgain) {
  ASSERT_EQ(Probe(file_, options_).at(0), "open 0");
  const std::string note = OnlyNote();
  ASSERT_NE(note, "") << "the walk left no note";
  // The same bytes written again by another program: a new version.
  const std::string bytes = ReadWholeFile(file_);
  int fd = open(file_.c_str(), O_WRONLY);
  ASSERT_EQ(pwrite(fd, bytes.data(), 4096, 0), 4096);
  close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(Probe(file_, options_).at(0), "open 0");
  EXPECT_NE(OnlyNote(), note) << "the changed file was not walked again";
}

// Damage done after a version was noted (by a walk, and by recmgr's own
// commits) is found at the next first open: the damage is a new version.
TEST_F(WalkNoteTest, DamageAfterANoteIsRefusedAtTheNextOpen) {
  std::vector<std::string> first = Probe(file_, options_);  // walks, inserts
  ASSERT_EQ(first.at(0), "open 0");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(Probe(file_, options_).at(0), "open 0");  // trusts the note
  ASSERT_NE(OnlyNote(), "");
  std::string bytes = ReadWholeFile(file_);
  const size_t page = 4096;
  ASSERT_GT(bytes.size(), 6 * page);
  // Every page but the two meta pages overwritten, the size kept.
  for (size_t at = 2 * page; at < bytes.size(); ++at) bytes[at] = '\xA5';
  int fd = open(file_.c_str(), O_WRONLY);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const std::vector<std::string> probe = Probe(file_, options_);
  ASSERT_FALSE(probe.empty());
  EXPECT_EQ(probe[0], "open 30") << "a damaged file opened on an old note";
}

// A user who may read the file but write neither its directory nor its
// lock file, with the lock file there or not yet made.
class ReaderWithoutWriteTest : public ::testing::TestWithParam<bool> {};

TEST_P(ReaderWithoutWriteTest, ReadsEverythingChangesNothingAndHoldsNoWriterOff) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
  const bool lock_file_there = GetParam();
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string file = dir.File("dict.ent");
  MakeEntryFile(file, kBase);
  if (!lock_file_there) {
    ASSERT_EQ(unlink((file + "-lock").c_str()), 0);
  }
  const std::set<std::string> names = Names(dir.path());
  const std::string before = ReadWholeFile(file);
  ChildOptions nobody;
  nobody.as_nobody = true;
  const std::vector<std::string> probe = Probe(file, nobody);
  const std::vector<std::string> expected = {"open 0",        "scan0 9 300 0", "scan1 9 300 0",
                                             "scan2 9 300 0", "insert 46",     "close 0",
                                             "stop 0"};
  ASSERT_GE(probe.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(probe.begin(), probe.begin() + expected.size()), expected);
  EXPECT_EQ(Names(dir.path()), names) << "a reader made a file";
  EXPECT_EQ(ReadWholeFile(file), before);

  // Such a reader holds nothing between its calls: a writer goes on.  The
  // reader stays open longer than the writer's bound, here a minute, so
  // that a writer held back would wait it all and give 85; one that goes
  // on takes a small part of it, on the busiest machine.
  Child reader({"read", file, "120"}, nobody);
  Report report;
  ASSERT_TRUE(reader.ReadReport(&report));
  ASSERT_EQ(report.status, 0) << "open";
  ASSERT_TRUE(reader.ReadReport(&report));
  ASSERT_EQ(report.status, 1) << "lookup";
  PositionBlock block;
  ASSERT_EQ(LKUP_Open(file.c_str(), &block), 0);
  const std::vector<unsigned char> record = MakeEntry(5000);
  recmgr_set_lock_wait(60000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LKUP_Insert(&block, record.data(), static_cast<uint32_t>(record.size())), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
      << "waited for a reader between its calls";
  recmgr_set_lock_wait(-1);
  LKUP_Close(&block);
  LKUP_Stop();
  reader.Kill(SIGKILL);
  reader.Wait();
}

// A lock file another user left, which nobody uses now, does not stop a
// user who may write the file and its directory: a sole opener makes its
// own.
TEST(LockFileOwnerTest, AnotherUsersIdleLockFileIsMadeAnew) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to write as another user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string file = dir.File("dict.ent");
  MakeEntryFile(file, kBase);
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  ASSERT_EQ(chmod((file + "-lock").c_str(), 0644), 0);
  ChildOptions nobody;
  nobody.as_nobody = true;
  Child child({"insert", file, "5000", "1"}, nobody);
  std::vector<int> statuses;
  Report report;
  while (child.ReadReport(&report)) statuses.push_back(report.status);
  child.Wait();
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], 0) << "open";
  EXPECT_EQ(statuses[1], 0) << "insert";
  struct stat st;
  ASSERT_EQ(stat((file + "-lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
}

INSTANTIATE_TEST_SUITE_P(LockFile, ReaderWithoutWriteTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "There" : "NotYetMade"; });

}  // namespace
}  // namespace reliability
