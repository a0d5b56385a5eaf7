// A disk that fills at creation or at the first open after it: 25 or 18,
// nothing left behind, never SIGBUS.
#include "hostile.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// A small tmpfs (root only), filled to leave `room` bytes.
class SmallDisk {
 public:
  explicit SmallDisk(const TempDir& dir) : path_(dir.File("small")) {
    fs::create_directory(path_);
    mounted_ = mount("lkup-rel", path_.c_str(), "tmpfs", 0, "size=2m") == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void LeaveRoom(off_t room) {
    const std::string filler = File("filler");
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char> block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    const off_t size = lseek(fd, 0, SEEK_END);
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
  Child child({"create", file});
  Report report{0, -1};
  child.ReadReport(&report);
  const int wait_status = child.Wait();
  ASSERT_TRUE(WIFEXITED(wait_status)) << DescribeWait(wait_status);
  EXPECT_EQ(report.status, 25);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(disk.File("")))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"filler"});
}

TEST(FullDiskTest, FirstOpenAfterCreationGives18AndChangesNothing) {
  TempDir dir;
  SmallDisk disk(dir);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  const std::string file = disk.File("words.ent");
  {
    QuietStdout quiet;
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

}  // namespace
}  // namespace reliability
