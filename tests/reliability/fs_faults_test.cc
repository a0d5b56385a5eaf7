// Faults from the file system: a full disk (a file-size limit, and a small
// tmpfs where one can be mounted) and a file made read-only.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "child_process.h"
#include "entry_records.h"
#include "file_checks.h"

namespace reliability {
namespace {

const std::vector<uint32_t> kBase = IdRange(1, 20);

// Runs the insert helper until MAX_FAILURES inserts failed; returns the
// acknowledged ids and fills the failed ones and the statuses met.
std::vector<uint32_t> FillUntilFull(const std::string& file, const ChildOptions& options,
                                    std::vector<uint32_t>* failed, std::set<int>* statuses,
                                    int* open_status) {
  Child child({"insert", file, "1000", "100000", "3"}, options);
  std::vector<uint32_t> acknowledged = kBase;
  Report report;
  while (child.ReadReport(&report)) {
    if (report.id == kReportOpen) *open_status = report.status;
    if (report.id > kMaxEntryId) continue;
    if (report.status == 0)
      acknowledged.push_back(report.id);
    else {
      failed->push_back(report.id);
      statuses->insert(report.status);
    }
  }
  const int wait_status = child.Wait();
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << DescribeWait(wait_status);
  return acknowledged;
}

void ExpectFullDiskBehaviour(const std::string& file, const ChildOptions& options) {
  std::vector<uint32_t> failed;
  std::set<int> statuses;
  int open_status = -1;
  const std::vector<uint32_t> acknowledged =
      FillUntilFull(file, options, &failed, &statuses, &open_status);
  ASSERT_EQ(open_status, 0);
  EXPECT_EQ(statuses, std::set<int>{18}) << "inserts on a full disk";
  EXPECT_EQ(failed.size(), 3u);
  EXPECT_GT(acknowledged.size(), kBase.size()) << "the disk was full before any insert";
  // Every earlier record is readable, through every lookup, and nothing of
  // the failed inserts is there.
  EXPECT_EQ(ExpectExactly(ReadBack(file, acknowledged), acknowledged), "");
  std::printf("full disk: %zu inserts before status 18, all readable afterwards\n",
              acknowledged.size() - kBase.size());
}

TEST(FullDiskTest, FileSizeLimitGivesDiskFullAndKeepsEveryRecord) {
  TempDir dir;
  const std::string file = dir.File("full.ent");
  MakeEntryFile(file, kBase);
  ChildOptions options;
  options.file_size_limit = static_cast<long>(std::filesystem::file_size(file)) + 128 * 1024;
  ExpectFullDiskBehaviour(file, options);
  // Once there is room again, inserts go on.
  ChildOptions roomy;
  Child more({"insert", file, "90000", "3"}, roomy);
  Report report;
  while (more.ReadReport(&report)) EXPECT_EQ(report.status, 0) << "after the disk had room";
  more.Wait();
}

TEST(FullDiskTest, SmallFileSystemGivesDiskFull) {
  TempDir dir;
  const std::string mount_point = dir.File("small");
  std::filesystem::create_directory(mount_point);
  if (mount("lkup-rel", mount_point.c_str(), "tmpfs", 0, "size=512k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): the file-size limit covers it";
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount_point};
  const std::string file = mount_point + "/full.ent";
  MakeEntryFile(file, kBase);
  ExpectFullDiskBehaviour(file, {});
}

// A file the process may not write: open refuses it with 46, or opens it
// and refuses the insert with 46.  Root ignores file modes, so then the
// helper runs as nobody.
TEST(ReadOnlyFileTest, InsertIsRefusedWithAccessDeniedAndNothingChanges) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string file = dir.File("readonly.ent");
  MakeEntryFile(file, kBase);
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  const std::string before = ReadWholeFile(file);
  ChildOptions options;
  options.as_nobody = true;
  Child child({"insert", file, "500", "1"}, options);
  std::vector<Report> reports;
  Report report;
  while (child.ReadReport(&report)) reports.push_back(report);
  const int wait_status = child.Wait();
  ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << DescribeWait(wait_status);
  ASSERT_GE(reports.size(), 2u);
  ASSERT_EQ(reports[0].id, kReportOpen);
  if (reports[0].status == 0) {
    ASSERT_EQ(reports[1].id, 500u);
    EXPECT_EQ(reports[1].status, 46) << "insert into a read-only file";
  } else {
    EXPECT_EQ(reports[0].status, 46) << "open of a read-only file";
  }
  EXPECT_EQ(ReadWholeFile(file), before);
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(ExpectExactly(ReadBack(file, kBase), kBase), "");
}

}  // namespace
}  // namespace reliability
