// Limits that must not pass for other faults: a long transaction on a
// small map, more blocks than reader slots, texts longer than their key.
#include "hostile.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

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
  for (uint32_t id = 1000; id < 13000 && !failed; ++id) {
    failed = Insert(&block, id);
    all.push_back(id);
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(Transaction(failed ? RM_OP_ABORT_TRANSACTION : RM_OP_END_TRANSACTION), 0);
  LKUP_Close(&block);
  LKUP_Stop();
  unsetenv("RECMGR_MAP_SIZE");
  if (!failed) {
    EXPECT_EQ(ExpectExactly(ReadBack(file), all), "");
  }
}

TEST(ReaderSlotTest, MoreOpenBlocksThanReaderSlotsAllRead) {
  TempDir dir;
  const std::string file = dir.File("words.ent");
  MakeEntryFile(file, kBase);
  std::vector<PositionBlock> blocks(2600);
  int open_failures = 0, read_failures = 0;
  std::vector<unsigned char> data(READ_DATA_LENGTH);
  QuietStdout quiet;
  for (PositionBlock& b : blocks) {
    if (LKUP_Open(file.c_str(), &b) != 0) {
      ++open_failures;
      continue;
    }
    if (LKUP_Find3_first(&b, EntryText(7).c_str(), EntryKind(7).c_str(), data.data()) != 1)
      ++read_failures;
  }
  EXPECT_EQ(open_failures, 0);
  EXPECT_EQ(read_failures, 0);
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
    std::vector<unsigned char> data(READ_DATA_LENGTH);
    EXPECT_EQ(c.call(data.data()), c.expected) << c.name;
  }
  LKUP_Close(&block);
  LKUP_Stop();
}

}  // namespace
}  // namespace reliability
