// Files deleted, replaced or cut short while in use, by this process or
// another: nothing acknowledged is lost, and no opener is handed a lock
// table that another process does not use, nor a length it has not seen.
#include "hostile.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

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
  EXPECT_FALSE(fs::exists(file + "-lock")) << "a second lock table beside the first";
  EXPECT_EQ(Insert(&block, 101), 0);
  ASSERT_EQ(LKUP_Close(&block), 0);
  ASSERT_EQ(LKUP_Stop(), 0);
  // Once nobody has it open, the lock file is made anew.
  EXPECT_EQ(OpenStatusOfChild(file), 0);
  std::vector<uint32_t> all = kBase;
  all.push_back(100);
  all.push_back(101);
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
  const std::vector<uint32_t> restored = IdRange(500, 10);
  MakeEntryFile(backup, restored);
  PositionBlock old_block, new_block;
  ASSERT_EQ(LKUP_Open(file.c_str(), &old_block), 0);
  ASSERT_EQ(rename(backup.c_str(), file.c_str()), 0);
  if (same_process) {
    ASSERT_EQ(LKUP_Open(file.c_str(), &new_block), 0);
    EXPECT_EQ(Insert(&new_block, 600), 0);
  } else {
    EXPECT_EQ(ChildOpensAndInserts(file), std::make_pair(0, 0));
  }
  EXPECT_EQ(Insert(&old_block, 100), 0) << "the old file, unnamed now";
  ASSERT_EQ(LKUP_Close(&old_block), 0);
  if (same_process) {
    EXPECT_EQ(LKUP_Close(&new_block), 0);
  }
  ASSERT_EQ(LKUP_Stop(), 0);
  std::vector<uint32_t> expected = restored;
  expected.push_back(same_process ? 600 : 900);
  EXPECT_EQ(ExpectExactly(ReadBack(file), expected, {100}), "");
}

INSTANTIATE_TEST_SUITE_P(ByWhom, RenamedOverTest, ::testing::Values(true, false),
                         [](const auto& info) {
                           return info.param ? "SameProcess" : "OtherProcess";
                         });

// A process trusts a file it has walked, but not a length it has not seen:
// a file cut short in place since its first open gives 30, never SIGBUS.
TEST(InUseTest, FileTruncatedInPlaceAfterItsFirstOpenGives30) {
  TempDir dir;
  const std::string file = dir.File("words.ent");
  MakeEntryFile(file, IdRange(1, 400));
  PositionBlock block;
  ASSERT_EQ(LKUP_Open(file.c_str(), &block), 0);
  ASSERT_EQ(LKUP_Close(&block), 0);
  ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(fs::file_size(file) / 2)), 0);
  EXPECT_EQ(LKUP_Open(file.c_str(), &block), 30);
  LKUP_Stop();
}

}  // namespace
}  // namespace reliability
