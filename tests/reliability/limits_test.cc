// Limits that must not pass for other faults: a long transaction on a
// small map, more blocks than reader slots, texts longer than their key.
#include <sys/resource.h>

#include <cstdio>

#include "hostile.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The map of this process for file, as recmgr_storage_info tells it.
uint64_t MapBytes(const std::string& file) {
  RecmgrStorageInfo info{};
  EXPECT_EQ(recmgr_storage_info(file.c_str(), &info), 0);
  return info.map_bytes;
}

// Under a map cap (RECMGR_MAP_SIZE) the map is the cap from a
// transaction's begin, so a long transaction has all of it: 12,000 inserts
// in one, all 0 (not 18), and the map never larger than the cap.
TEST(MapTest, LongTransactionOnASmallMapIsNotADiskFull) {
  TempDir dir;
  const std::string file = dir.File("words.ent");
  MakeEntryFile(file, kBase);
  constexpr uint64_t kCap = uint64_t(64) << 20;
  setenv("RECMGR_MAP_SIZE", std::to_string(kCap).c_str(), 1);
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
  EXPECT_EQ(MapBytes(file), kCap);
  EXPECT_EQ(Transaction(failed ? RM_OP_ABORT_TRANSACTION : RM_OP_END_TRANSACTION), 0);
  EXPECT_EQ(MapBytes(file), kCap);
  LKUP_Close(&block);
  LKUP_Stop();
  unsetenv("RECMGR_MAP_SIZE");
  if (!failed) {
    EXPECT_EQ(ExpectExactly(ReadBack(file), all), "");
  }
}

// A transaction that needs more than the cap gives 1001, saying so, and
// nothing of it is written; the file goes on taking smaller ones, and a
// file larger than the cap is still opened and read whole.
TEST(MapTest, ATransactionPastTheCapGives1001AndChangesNothing) {
  TempDir dir;
  const std::string file = dir.File("words.ent");
  MakeEntryFile(file, kBase);
  constexpr uint64_t kCap = uint64_t(2) << 20;
  setenv("RECMGR_MAP_SIZE", std::to_string(kCap).c_str(), 1);
  PositionBlock block;
  ASSERT_EQ(LKUP_Open(file.c_str(), &block), 0);
  ASSERT_EQ(Transaction(RM_OP_BEGIN_TRANSACTION), 0);
  int failed = 0;
  uint32_t id = 1000;
  while (id < 13000 && !failed) failed = Insert(&block, id++);
  EXPECT_EQ(failed, RM_STATUS_NO_MAP_SPACE) << "after " << id - 1000 << " inserts";
  char why[300] = "";
  recmgr_last_failure(why, sizeof why);
  EXPECT_NE(std::string(why).find("the map cap RECMGR_MAP_SIZE=2097152 bytes is reached"),
            std::string::npos)
      << why;
  EXPECT_EQ(Transaction(RM_OP_ABORT_TRANSACTION), 0);
  EXPECT_LE(MapBytes(file), kCap);
  EXPECT_EQ(Insert(&block, 501), 0);
  LKUP_Close(&block);
  LKUP_Stop();
  std::vector<uint32_t> all = kBase;
  all.push_back(501);
  EXPECT_EQ(ExpectExactly(ReadBack(file), all), "");
  // Grown past the cap without one, then read under it.
  unsetenv("RECMGR_MAP_SIZE");
  std::vector<uint32_t> more = IdRange(1000, 12000);
  MakeEntryFile(file, more);
  ASSERT_GT(fs::file_size(file), kCap);
  setenv("RECMGR_MAP_SIZE", std::to_string(kCap).c_str(), 1);
  EXPECT_EQ(ExpectExactly(ReadBack(file), more), "");
  unsetenv("RECMGR_MAP_SIZE");
}

// The address space this process has left (RLIMIT_AS), as a 32-bit
// process's would be: what it maps now and room bytes more.
bool LimitAddressSpace(uint64_t room) {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  unsigned long pages = 0;
  const bool read = statm != nullptr && std::fscanf(statm, "%lu", &pages) == 1;
  if (statm != nullptr) std::fclose(statm);
  const rlim_t bytes = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + room;
  const rlimit limit = {bytes, bytes};
  return read && setrlimit(RLIMIT_AS, &limit) == 0;
}

// A map that must grow in an address space with no room for the larger
// one (the file opened under a 2 MB cap, then the cap lifted): LMDB gives
// up its old map before it makes a new one, so a refused grow left the
// process without a map and its next insert faulted.  The map held serves
// on, every insert answers 0 and is stored.
TEST(MapTest, MapThatCannotGrowServesOnAndLosesNothing) {
#if defined(__SANITIZE_THREAD__)
  // ASan's reservations are made before the limit and pass (checked);
  // ThreadSanitizer's shadow grows with what is mapped.
  GTEST_SKIP() << "ThreadSanitizer maps shadow for every new map: no limit fits it";
#endif
  TempDir dir;
  const std::string file = dir.File("words.ent");
  MakeEntryFile(file, kBase);
  const std::vector<uint32_t> added = IdRange(1000, 200);
  const int code = RunBounded(
      [&] {
        setenv("RECMGR_MAP_SIZE", std::to_string(2 << 20).c_str(), 1);
        PositionBlock block;
        std::memset(&block, 0, sizeof block);
        if (LKUP_Open(file.c_str(), &block) != 0) return 10;
        unsetenv("RECMGR_MAP_SIZE");
        // Less than the smallest step the map grows by (1 GB).
        if (!LimitAddressSpace(uint64_t(256) << 20)) return 11;
        for (uint32_t id : added)
          if (Insert(&block, id) != 0) return 12;
        if (LKUP_Close(&block) != 0) return 13;
        return LKUP_Stop() == 0 ? 0 : 14;
      },
      seconds(120));
  ASSERT_EQ(code, 0) << "10 open, 11 setrlimit, 12 insert, 13 close, 14 stop, 128+ a signal";
  std::vector<uint32_t> all = kBase;
  all.insert(all.end(), added.begin(), added.end());
  EXPECT_EQ(ExpectExactly(ReadBack(file), all), "");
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
