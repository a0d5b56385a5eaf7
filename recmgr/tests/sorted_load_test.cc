// sorted_load_test.cc - a load into an empty file, whose index entries are
// held back and appended in key order at commit (lmdb/sorted_load.h): the
// same contents as the ordinary way, and the file as it was whenever the
// load does not end in its commit.
#include "lmdb/sorted_load.h"

#include <gtest/gtest.h>
#include <lmdb.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using namespace recmgr_test;
using Records = std::vector<std::vector<uint8_t>>;

constexpr size_t kKeyLength[3] = {201, 9, 10};

// Records of the entry file's shape: a text (key 0, case-insensitive), a
// kind and two id fields (keys 1 and 2, from byte 201), a variable part.
// distinct: how many different values each key takes; the ids cycle
// through them in an order unlike the records', as a word list's do.
Records Dictionary(int n, int distinct) {
  Records out;
  for (int i = 0; i < n; ++i) {
    int v = (i * 7919) % distinct;
    std::string text = (i % 2 ? "w" : "W") + std::to_string(v) + std::string(v % 5, 'x');
    std::vector<uint8_t> r = Record(215, text);
    std::string ids =
        std::string(1, "NVA"[v % 3]) + std::to_string(1000000 + v) + "0" + std::to_string(v % 10);
    std::memcpy(r.data() + 201, ids.data(), ids.size());
    std::string variable = "part," + std::to_string(i);
    r.insert(r.end(), variable.begin(), variable.end());
    out.push_back(r);
  }
  return out;
}

int16_t Transaction(void* pb, int op) {
  uint32_t len = 0;
  unsigned char key[256] = {};
  return BTRCALL(uint16_t(op), pb, nullptr, &len, key, 255, 0);
}

// Inserts records [from, to) in one transaction.
int16_t LoadRange(void* pb, const Records& records, size_t from, size_t to) {
  int16_t st = Transaction(pb, RM_OP_BEGIN_TRANSACTION);
  for (size_t i = from; st == 0 && i < to; ++i)
    st = Insert(pb, records[i].data(), uint32_t(records[i].size()));
  if (st != 0) {
    Transaction(pb, RM_OP_ABORT_TRANSACTION);
    return st;
  }
  return Transaction(pb, RM_OP_END_TRANSACTION);
}

// Every record along each key, with its key bytes, as a dump reads them.
std::string Dump(const std::string& file) {
  unsigned char pb[RM_POSITION_BLOCK_SIZE] = {};
  if (Open(file, pb) != 0) return "(no open)";
  std::string out;
  for (int8_t k = 0; k < 3; ++k) {
    unsigned char data[4000], key[256] = {};
    uint32_t n = sizeof data;
    int16_t st = BTRCALL(RM_OP_GET_GREATER_OR_EQUAL, pb, data, &n, key, 255, k);
    for (; st == 0; st = BTRCALL(RM_OP_GET_NEXT, pb, data, &n, key, 255, k)) {
      out += std::to_string(n) + ":" + std::string(reinterpret_cast<char*>(data), n) + "|" +
             std::string(reinterpret_cast<char*>(key), kKeyLength[k]) + "\n";
      n = sizeof data;
    }
    out += "key " + std::to_string(k) + " ends with " + std::to_string(st) + "\n";
  }
  Close(pb);
  return out;
}

RecmgrStorageInfo Info(const std::string& file) {
  RecmgrStorageInfo info{};
  EXPECT_EQ(recmgr_storage_info(file.c_str(), &info), 0);
  return info;
}

// The entry file's keys with keys 0 and 2 refusing duplicates.
std::vector<uint8_t> UniqueKeysBlock() {
  std::vector<uint8_t> b = EntryFileBlock();
  for (size_t k : {0, 2}) b[RM_FILE_SPEC_SIZE + RM_KEY_SEGMENT_SPEC_SIZE * k + 4] &= ~RM_KEY_DUPLICATES;
  return b;
}

// A new entry file loaded in one transaction (the sorted way), or with its
// first record alone first (the rest then goes the ordinary way).
void Load(const std::string& file, const Records& records, bool sorted,
          const std::vector<uint8_t>& block = EntryFileBlock()) {
  ASSERT_EQ(Create(file, block), 0);
  unsigned char pb[RM_POSITION_BLOCK_SIZE] = {};
  ASSERT_EQ(Open(file, pb), 0);
  size_t first = sorted ? 0 : 1;
  if (!sorted) {
    ASSERT_EQ(LoadRange(pb, records, 0, 1), 0);
  }
  ASSERT_EQ(LoadRange(pb, records, first, records.size()), 0);
  ASSERT_EQ(Close(pb), 0);
}

class SortedLoadTest : public testing::Test {
 protected:
  void TearDown() override {
    recmgr::SortedLoad::SetStepHookForTest(nullptr);
    recmgr::SortedLoad::SetMaxHeldBytesForTest(0);
  }
  ScratchDir dir_;
};

TEST_F(SortedLoadTest, SameContentsAsTheOrdinaryWayInFewerPages) {
  struct Case {
    const char* what;
    Records records;
    std::vector<uint8_t> block;
  } cases[] = {
      {"dictionary-like", Dictionary(6000, 4500), EntryFileBlock()},
      {"duplicates on every key", Dictionary(3000, 7), EntryFileBlock()},
      {"one value of every key", Dictionary(2500, 1), EntryFileBlock()},
      {"one record", Dictionary(1, 1), EntryFileBlock()},
      {"keys without duplicates", Dictionary(5000, 5003), UniqueKeysBlock()},
  };
  for (const Case& c : cases) {
    std::string sorted = dir_.File("sorted"), ordinary = dir_.File("ordinary");
    Load(sorted, c.records, true, c.block);
    Load(ordinary, c.records, false, c.block);
    std::string dump = Dump(sorted);
    EXPECT_EQ(dump, Dump(ordinary)) << c.what;
    EXPECT_NE(dump.find("key 2 ends with 9"), std::string::npos) << c.what;
    char report[512] = "";
    EXPECT_EQ(recmgr_check_file(sorted.c_str(), report, sizeof report), 0) << c.what << report;
    if (c.records.size() > 1000) {
      EXPECT_LT(Info(sorted).used_pages, Info(ordinary).used_pages) << c.what;
    }
  }
}

// More inserts after a read through the transaction (which needs the held
// entries in the indexes) go the ordinary way, with the same result.
TEST_F(SortedLoadTest, AReadInsideTheLoadSeesEverythingSoFar) {
  Records records = Dictionary(2000, 300);
  std::string file = dir_.File("read-inside");
  ASSERT_EQ(Create(file, EntryFileBlock()), 0);
  unsigned char pb[RM_POSITION_BLOCK_SIZE] = {};
  ASSERT_EQ(Open(file, pb), 0);
  ASSERT_EQ(Transaction(pb, RM_OP_BEGIN_TRANSACTION), 0);
  for (size_t i = 0; i < 1000; ++i)
    ASSERT_EQ(Insert(pb, records[i].data(), uint32_t(records[i].size())), 0);
  unsigned char data[4000], key[256] = {};
  std::memcpy(key, records[999].data(), 201);
  uint32_t n = sizeof data;
  ASSERT_EQ(BTRCALL(RM_OP_GET_EQUAL, pb, data, &n, key, 255, 0), 0);
  for (size_t i = 1000; i < records.size(); ++i)
    ASSERT_EQ(Insert(pb, records[i].data(), uint32_t(records[i].size())), 0);
  ASSERT_EQ(Transaction(pb, RM_OP_END_TRANSACTION), 0);
  ASSERT_EQ(Close(pb), 0);
  std::string ordinary = dir_.File("ordinary");
  Load(ordinary, records, false);
  EXPECT_EQ(Dump(file), Dump(ordinary));
}

// The names a load left in dir beyond the files it was given.
std::vector<std::string> Leftovers(const ScratchDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().find(".sorting.") != std::string::npos)
      out.push_back(e.path().filename().string());
  return out;
}

using Step = recmgr::SortedLoad::Step;

// Past the memory bound the held entries go to sorted runs in a temporary
// file, merged at the commit: the same contents, every entry appended, no
// file left.  Where a run cannot be written, what is held goes to the
// indexes and the rest of the load the ordinary way: the same contents.
TEST_F(SortedLoadTest, ALoadPastTheMemoryBoundMergesSortedRuns) {
  struct Case {
    const char* what;
    size_t bound;
    long failing_run_entry;  // -1: none
    bool unique;
    bool through_environment;
    int distinct = 4001;
    int records = 4000;
  } cases[] = {
      {"runs of some 200 records", 20000, -1, false, false},
      {"runs of some 200 records, duplicates on every key", 20000, -1, false, false, 7},
      {"runs of some 200 records, keys without duplicates", 20000, -1, true, false},
      {"a run of every record", 1, -1, true, false},
      {"the bound from RECMGR_SORT_MEMORY", 50000, -1, true, true},
      {"the first run fails", 20000, 5, false, false},
      {"a later run fails", 20000, 2500, true, false},
      // Runs longer than a reader's buffer: entries straddle its refills.
      {"runs of some 3,000 records", 300000, -1, true, false, 12001, 12000},
      {"runs of some 3,000 records, duplicates on every key", 300000, -1, false, false, 7, 12000},
  };
  for (const Case& c : cases) {
    Records records = Dictionary(c.records, c.distinct);
    std::vector<uint8_t> block = c.unique ? UniqueKeysBlock() : EntryFileBlock();
    std::string ordinary = dir_.File("ordinary");
    Load(ordinary, records, false, block);
    if (c.through_environment)
      setenv("RECMGR_SORT_MEMORY", std::to_string(c.bound).c_str(), 1);
    else
      recmgr::SortedLoad::SetMaxHeldBytesForTest(c.bound);
    static size_t appended, run_entries;
    static long failing;
    appended = run_entries = 0;
    failing = c.failing_run_entry;
    recmgr::SortedLoad::SetStepHookForTest([](Step step, unsigned index, size_t) {
      if (index != 0) return 0;
      if (step == Step::kAppend) ++appended;
      if (step == Step::kRun && long(run_entries++) == failing) return EIO;
      return 0;
    });
    std::string file = dir_.File("bounded");
    Load(file, records, true, block);
    recmgr::SortedLoad::SetStepHookForTest(nullptr);
    recmgr::SortedLoad::SetMaxHeldBytesForTest(0);
    unsetenv("RECMGR_SORT_MEMORY");
    EXPECT_GT(run_entries, 0u) << c.what;
    if (c.failing_run_entry < 0) {
      EXPECT_EQ(appended, records.size()) << c.what;
    } else {
      EXPECT_LT(appended, records.size()) << c.what;  // the rest went the ordinary way
    }
    EXPECT_EQ(Dump(file), Dump(ordinary)) << c.what;
    EXPECT_EQ(Leftovers(dir_), std::vector<std::string>()) << c.what;
    char report[512] = "";
    EXPECT_EQ(recmgr_check_file(file.c_str(), report, sizeof report), 0) << c.what << report;
  }
}

// The empty file's dump, to compare against after a load that failed.
std::string EmptyDump(const ScratchDir& dir) {
  std::string file = dir.File("empty");
  EXPECT_EQ(Create(file, EntryFileBlock()), 0);
  return Dump(file);
}

// Where a load may stop: after some inserts, or where the hook is called
// at step for index k's entry j (j < 0: its last), under a memory bound.
struct Stage {
  int inserts;  // -1: all of them, then the commit
  Step step;
  unsigned index;
  long entry;
  size_t bound;     // 0: the usual
  bool kill_only;   // a failed run is not a stop: the load goes on
};
constexpr size_t kRuns = 20000;  // some 200 records a run
constexpr Stage kStages[] = {
    {0, Step::kAppend, 0, 0, 0, false},       {1, Step::kAppend, 0, 0, 0, false},
    {700, Step::kAppend, 0, 0, 0, false},     {-1, Step::kAppend, 0, 0, 0, false},
    {-1, Step::kAppend, 0, 500, 0, false},    {-1, Step::kAppend, 1, 0, 0, false},
    {-1, Step::kAppend, 1, 999, 0, false},    {-1, Step::kAppend, 2, 0, 0, false},
    {-1, Step::kAppend, 2, 1234, 0, false},   {-1, Step::kAppend, 2, -1, 0, false},
    {900, Step::kAppend, 0, 0, kRuns, false}, {-1, Step::kAppend, 0, 0, kRuns, false},
    {-1, Step::kAppend, 1, 800, kRuns, false}, {-1, Step::kAppend, 2, -1, kRuns, false},
    {-1, Step::kRun, 0, 10, kRuns, true},     {-1, Step::kRun, 2, 150, kRuns, true}};
constexpr size_t kStageRecords = 1500;

Stage g_stage;
bool g_kill;
int Hook(Step step, unsigned index, size_t entry) {
  long last = long(kStageRecords) - 1;
  if (step != g_stage.step || index != g_stage.index ||
      long(entry) != (g_stage.entry < 0 ? last : g_stage.entry))
    return 0;
  if (g_kill) raise(SIGKILL);
  return MDB_PANIC;
}

// Runs a load that stops at the stage: killed, or (fail) the commit fails
// or the transaction is aborted.
void StoppedLoad(const std::string& file, const Records& records, const Stage& stage, bool kill) {
  unsigned char pb[RM_POSITION_BLOCK_SIZE] = {};
  ASSERT_EQ(Open(file, pb), 0);
  g_stage = stage;
  g_kill = kill;
  recmgr::SortedLoad::SetMaxHeldBytesForTest(stage.bound);
  recmgr::SortedLoad::SetStepHookForTest(Hook);
  ASSERT_EQ(Transaction(pb, RM_OP_BEGIN_TRANSACTION), 0);
  size_t n = stage.inserts < 0 ? records.size() : size_t(stage.inserts);
  for (size_t i = 0; i < n; ++i)
    ASSERT_EQ(Insert(pb, records[i].data(), uint32_t(records[i].size())), 0);
  if (stage.inserts >= 0) {
    if (kill) raise(SIGKILL);
    EXPECT_EQ(Transaction(pb, RM_OP_ABORT_TRANSACTION), 0);
  } else {
    EXPECT_NE(Transaction(pb, RM_OP_END_TRANSACTION), 0) << g_stage.inserts << " " << g_stage.entry;
  }
  recmgr::SortedLoad::SetStepHookForTest(nullptr);
  recmgr::SortedLoad::SetMaxHeldBytesForTest(0);
  EXPECT_EQ(Close(pb), 0);
}

TEST_F(SortedLoadTest, AStoppedLoadLeavesTheFileAsItWasAndNoRunsBehind) {
  Records records = Dictionary(int(kStageRecords), 900);
  std::string empty = EmptyDump(dir_);
  std::string ordinary = dir_.File("ordinary");
  Load(ordinary, records, false);
  std::string full = Dump(ordinary);
  for (bool kill : {false, true}) {
    for (const Stage& stage : kStages) {
      if (stage.kill_only && !kill) continue;
      std::string what = std::string(kill ? "killed" : "failed") + " after " +
                         std::to_string(stage.inserts) + " inserts, at " +
                         (stage.step == Step::kRun ? "run" : "append") + " index " +
                         std::to_string(stage.index) + " entry " + std::to_string(stage.entry) +
                         " bound " + std::to_string(stage.bound);
      std::string file = dir_.File("stopped");
      ASSERT_EQ(Create(file, EntryFileBlock()), 0);
      if (kill) {
        pid_t pid = fork();
        if (pid == 0) {
          StoppedLoad(file, records, stage, true);
          _exit(0);  // not reached: the load kills itself
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << what;
      } else {
        StoppedLoad(file, records, stage, false);
      }
      EXPECT_TRUE(Dump(file) == empty) << what;
      EXPECT_EQ(Info(file).records, 0u) << what;
      EXPECT_EQ(Leftovers(dir_), std::vector<std::string>()) << what;
      // And the file takes the whole load afterwards.
      unsigned char pb[RM_POSITION_BLOCK_SIZE] = {};
      ASSERT_EQ(Open(file, pb), 0);
      ASSERT_EQ(LoadRange(pb, records, 0, records.size()), 0) << what;
      ASSERT_EQ(Close(pb), 0);
      EXPECT_TRUE(Dump(file) == full) << what;
    }
  }
}

// Inserts every record in one transaction (after the first alone, the
// ordinary way): each insert's status.
std::vector<int16_t> Statuses(const std::string& file, const Records& records, bool sorted) {
  EXPECT_EQ(Create(file, UniqueKeysBlock()), 0);
  unsigned char pb[RM_POSITION_BLOCK_SIZE] = {};
  EXPECT_EQ(Open(file, pb), 0);
  std::vector<int16_t> out;
  size_t i = 0;
  if (!sorted) {
    EXPECT_EQ(Transaction(pb, RM_OP_BEGIN_TRANSACTION), 0);
    out.push_back(Insert(pb, records[i].data(), uint32_t(records[i].size())));
    EXPECT_EQ(Transaction(pb, RM_OP_END_TRANSACTION), 0);
    ++i;
  }
  EXPECT_EQ(Transaction(pb, RM_OP_BEGIN_TRANSACTION), 0);
  for (; i < records.size(); ++i)
    out.push_back(Insert(pb, records[i].data(), uint32_t(records[i].size())));
  EXPECT_EQ(Transaction(pb, RM_OP_END_TRANSACTION), 0);
  EXPECT_EQ(Close(pb), 0);
  return out;
}

// A repeat of a key without duplicates is refused at its own insert, as
// the ordinary way refuses it, storing nothing: a repeat of both unique
// keys, of key 2 alone, of key 0 in other letter case (folded), and of a
// record refused before; the load goes on and commits the rest.
TEST_F(SortedLoadTest, UniqueKeysRefuseARepeatAtItsInsert) {
  Records records = Dictionary(3000, 3001);
  auto with_text = [](std::vector<uint8_t> r, const std::string& text) {
    if (r.size() < 215) return r;
    std::memset(r.data(), ' ', 201);
    std::memcpy(r.data(), text.data(), text.size());
    return r;
  };
  auto with_ids = [](std::vector<uint8_t> r, const std::string& ids) {
    if (r.size() < 215) return r;
    std::memcpy(r.data() + 201, ids.data(), ids.size());
    return r;
  };
  std::vector<uint8_t> both = records[100];
  both.push_back('!');
  std::vector<uint8_t> key2 = with_text(records[200], "new text");
  std::string folded(reinterpret_cast<const char*>(records[300].data()), 201);
  folded[0] = folded[0] == 'w' ? 'W' : 'w';
  std::vector<uint8_t> key0 = with_ids(with_text(records[300], folded), "N9999999099");
  records.insert(records.begin() + 1500, both);
  records.insert(records.begin() + 1600, key2);
  records.insert(records.begin() + 1700, key0);
  records.insert(records.begin() + 2500, both);
  records.push_back(records[0]);
  std::string sorted = dir_.File("sorted"), ordinary = dir_.File("ordinary");
  std::vector<int16_t> got = Statuses(sorted, records, true);
  EXPECT_EQ(got, Statuses(ordinary, records, false));
  EXPECT_EQ(std::count(got.begin(), got.end(), RM_STATUS_DUPLICATE_KEY), 5);
  EXPECT_EQ(std::count(got.begin(), got.end(), 0), long(records.size()) - 5);
  EXPECT_EQ(Dump(sorted), Dump(ordinary));
  EXPECT_EQ(Info(sorted).records, records.size() - 5);
}

// Where no temporary file can be made beside the entry file (its directory
// renamed while the file is open, so the name it was opened by leads
// nowhere), the held entries go to the indexes and the load goes on the
// ordinary way: the same contents, nothing left anywhere.
TEST_F(SortedLoadTest, NoPlaceForRunsSendsTheLoadTheOrdinaryWay) {
  Records records = Dictionary(3000, 3001);
  std::string ordinary = dir_.File("ordinary");
  Load(ordinary, records, false, UniqueKeysBlock());
  ASSERT_TRUE(std::filesystem::create_directory(dir_.File("sub")));
  std::string file = dir_.File("sub/moved");
  ASSERT_EQ(Create(file, UniqueKeysBlock()), 0);
  unsigned char pb[RM_POSITION_BLOCK_SIZE] = {};
  ASSERT_EQ(Open(file, pb), 0);
  std::filesystem::rename(dir_.File("sub"), dir_.File("elsewhere"));
  recmgr::SortedLoad::SetMaxHeldBytesForTest(20000);
  static size_t appended;
  appended = 0;
  recmgr::SortedLoad::SetStepHookForTest([](Step step, unsigned index, size_t) {
    appended += step == Step::kAppend && index == 0;
    return 0;
  });
  EXPECT_EQ(LoadRange(pb, records, 0, records.size()), 0);
  // And a repeat is still refused, by the index now.
  EXPECT_EQ(Transaction(pb, RM_OP_BEGIN_TRANSACTION), 0);
  EXPECT_EQ(Insert(pb, records[5].data(), uint32_t(records[5].size())), RM_STATUS_DUPLICATE_KEY);
  EXPECT_EQ(Transaction(pb, RM_OP_END_TRANSACTION), 0);
  recmgr::SortedLoad::SetStepHookForTest(nullptr);
  recmgr::SortedLoad::SetMaxHeldBytesForTest(0);
  EXPECT_EQ(Close(pb), 0);
  EXPECT_GT(appended, 0u);
  EXPECT_LT(appended, records.size());
  EXPECT_EQ(Dump(dir_.File("elsewhere/moved")), Dump(ordinary));
  for (const char* d : {"", "elsewhere"})
    for (const auto& e : std::filesystem::directory_iterator(dir_.File(d)))
      EXPECT_EQ(e.path().filename().string().find(".sorting."), std::string::npos) << e.path();
}

// With runs, a repeat of a key without duplicates is refused at its
// insert whether the first is still held or in a run: the same statuses as
// the ordinary way.
TEST_F(SortedLoadTest, UniqueKeysAreCheckedAgainstTheRuns) {
  Records records = Dictionary(3000, 3001);
  // Every key of the first runs again (each run's first, sampled and last
  // keys among them), key 0 alone and then key 2 alone, and repeats of
  // held ones.
  for (size_t i = 0; i < 2400; ++i) {
    std::vector<uint8_t> r = records[i];
    if (i < 1200) {
      std::string ids = "Z" + std::to_string(5000000 + i) + "00";
      std::memcpy(r.data() + 201, ids.data(), ids.size());
    } else {
      std::string text = "new " + std::to_string(i);
      std::memset(r.data(), 0, 201);
      std::memcpy(r.data(), text.data(), text.size());
    }
    records.push_back(r);
  }
  records.insert(records.begin() + 1000, records[999]);
  records.insert(records.begin() + 1001, records[10]);
  recmgr::SortedLoad::SetMaxHeldBytesForTest(20000);
  std::string sorted = dir_.File("sorted"), ordinary = dir_.File("ordinary");
  std::vector<int16_t> got = Statuses(sorted, records, true);
  recmgr::SortedLoad::SetMaxHeldBytesForTest(0);
  EXPECT_EQ(got, Statuses(ordinary, records, false));
  EXPECT_EQ(std::count(got.begin(), got.end(), RM_STATUS_DUPLICATE_KEY), 2402);
  EXPECT_EQ(Dump(sorted), Dump(ordinary));
}

// A key without duplicates is checked at each insert: a repeat in the same
// transaction is refused.
TEST_F(SortedLoadTest, AKeyWithoutDuplicatesKeepsItsCheck) {
  std::string file = dir_.File("unique");
  ASSERT_EQ(Create(file, CreationBlock(20, 4096, 0, {{1, 8, 0, RM_KEY_TYPE_STRING}})), 0);
  unsigned char pb[RM_POSITION_BLOCK_SIZE] = {};
  ASSERT_EQ(Open(file, pb), 0);
  ASSERT_EQ(Transaction(pb, RM_OP_BEGIN_TRANSACTION), 0);
  std::vector<uint8_t> a = Record(20, "alpha"), b = Record(20, "beta");
  EXPECT_EQ(Insert(pb, a.data(), 20), 0);
  EXPECT_EQ(Insert(pb, b.data(), 20), 0);
  EXPECT_EQ(Insert(pb, a.data(), 20), RM_STATUS_DUPLICATE_KEY);
  EXPECT_EQ(Transaction(pb, RM_OP_END_TRANSACTION), 0);
  EXPECT_EQ(Info(file).records, 2u);
  EXPECT_EQ(Close(pb), 0);
}

}  // namespace
