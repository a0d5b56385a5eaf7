// A block keeps its read transaction between calls while the file has no
// newer commit (doc/storage.md, "Sharing").  What that may not cost: a
// reader that goes idle pins no snapshot past the bound, so a writer's
// file stops growing; the next call sees every commit made meanwhile, by
// another process, another thread or the same block.  Run under
// ThreadSanitizer in CI (the reaper is a thread); the files are made
// without a transaction, as in threads_test.cc.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "child_process.h"
#include "entry_records.h"
#include "file_checks.h"
#include "kept_reads_count.h"
#include "lkup.h"
#include "recmgr.h"

namespace reliability {
namespace {

// The bound is half a second (two ticks of the reaper): the growth is
// measured past it, and again until kLateReaper has passed, as a busy
// machine or a sanitizer may run another process's reaper late.
constexpr std::chrono::milliseconds kPastIdleBound{2500};
constexpr std::chrono::seconds kLateReaper{30};

long long FileBytes(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Inserts ids [first, first + count) through block, each its own commit;
// how many bytes the file grew by.
long long GrowthOfInserts(PositionBlock* block, const std::string& path, uint32_t first,
                          uint32_t count) {
  const long long before = FileBytes(path);
  for (uint32_t id = first; id < first + count; ++id) {
    const std::vector<unsigned char> record = MakeEntry(id);
    EXPECT_EQ(LKUP_Insert(block, record.data(), static_cast<uint32_t>(record.size())), 0) << id;
  }
  return FileBytes(path) - before;
}

// The id of the record a lookup left in data.
uint32_t IdIn(const std::vector<unsigned char>& data) {
  return EntryIdOf(data.data(), static_cast<uint32_t>(data.size()));
}

// A reader thread's own block on file, open while it lasts, and the
// lookups the readers make through it.
class ReaderBlock {
 public:
  explicit ReaderBlock(const std::string& file) {
    std::memset(&block_, 0, sizeof block_);
    opened_ = LKUP_Open(file.c_str(), &block_) == 0;
  }
  ~ReaderBlock() {
    if (opened_) LKUP_Close(&block_);
  }
  ReaderBlock(const ReaderBlock&) = delete;
  ReaderBlock& operator=(const ReaderBlock&) = delete;
  bool opened() const { return opened_; }
  int Find3First(const std::string& text, const std::string& kind) {
    return LKUP_Find3_first(&block_, text.c_str(), kind.c_str(), data_.data());
  }
  int Find1Next(const char* prefix, const std::string& kind) {
    return LKUP_Find1_next(&block_, prefix, kind.c_str(), data_.data());
  }
  // What the last lookup found: its id, and whether it is record.
  uint32_t Id() const { return IdIn(data_); }
  bool Holds(const std::vector<unsigned char>& record) const {
    return std::memcmp(data_.data(), record.data(), record.size()) == 0;
  }

 private:
  PositionBlock block_;
  bool opened_;
  std::vector<unsigned char> data_ = std::vector<unsigned char>(READ_DATA_LENGTH);
};

TEST(KeptReadsTest, AReaderThatGoesIdlePinsNoSnapshotPastTheBound) {
  TempDir dir;
  const std::string file = dir.File("idle.ent");
  MakeEntryFile(file, IdRange(1, 50), false, false);
  PositionBlock block;
  std::memset(&block, 0, sizeof block);
  ASSERT_EQ(LKUP_Open(file.c_str(), &block), 0);
  // What the commits cost with nobody reading: pages freed by one commit
  // serve the next ones.
  const long long alone = GrowthOfInserts(&block, file, 1000, 200);

  // Another process reads once, then keeps the file open (longer than this
  // test waits) and calls no more.
  Child reader({"read", file, "120"});
  Report report;
  ASSERT_TRUE(reader.ReadReport(&report));
  ASSERT_EQ(report.id, kReportOpen);
  ASSERT_EQ(report.status, 0);
  ASSERT_TRUE(reader.ReadReport(&report));
  ASSERT_EQ(report.status, LOOKUP_MATCH);
  std::this_thread::sleep_for(kPastIdleBound);
  // A snapshot still pinned keeps every page each commit frees: 200
  // commits would add a few megabytes.
  const auto until = std::chrono::steady_clock::now() + kLateReaper;
  long long beside_idle = 0;
  for (uint32_t first = 2000;; first += 200) {
    beside_idle = GrowthOfInserts(&block, file, first, 200);
    if (beside_idle <= 2 * alone + 256 * 1024 || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_LE(beside_idle, 2 * alone + 256 * 1024)
      << "alone: " << alone << " bytes, beside an idle reader: " << beside_idle;
  reader.Kill(SIGKILL);
  reader.Wait();
  EXPECT_EQ(LKUP_Close(&block), 0);
  EXPECT_EQ(LKUP_Stop(), 0);
}

TEST(KeptReadsTest, TheNextCallSeesEveryCommitMadeMeanwhile) {
  TempDir dir;
  const std::string file = dir.File("seen.ent");
  MakeEntryFile(file, {1, 2, 3, 5, 8}, false, false);
  PositionBlock block, other;
  std::memset(&block, 0, sizeof block);
  std::memset(&other, 0, sizeof other);
  ASSERT_EQ(LKUP_Open(file.c_str(), &block), 0);
  ASSERT_EQ(LKUP_Open(file.c_str(), &other), 0);
  std::vector<unsigned char> data(READ_DATA_LENGTH);
  QuietStdout quiet;
  ASSERT_TRUE(PassTheReadsNotKept(&block));  // the reads below are kept
  auto find = [&](uint32_t id) {
    return LKUP_Find3_first(&block, EntryText(id).c_str(), EntryKind(id).c_str(), data.data());
  };
  auto next = [&]() {
    data.assign(data.size(), 0);
    return LKUP_Find1_next(&block, "entry-", EntryKind(0).c_str(), data.data()) >= 0 ? IdIn(data)
                                                                                     : 0;
  };
  // Another process inserts 4 while this block keeps calling (so that its
  // transaction stays kept): the next call, a get next from 3, meets 4.
  ASSERT_EQ(find(3), LOOKUP_MATCH);
  Child writer({"insert", file, "4", "1"});
  Report report;
  bool more = true;
  while (more) {
    ASSERT_EQ(find(3), LOOKUP_MATCH);
    more = writer.ReadReport(&report, 20);
    if (more) {
      EXPECT_EQ(report.status, 0) << report.id;
    }
  }
  EXPECT_EQ(writer.Wait(), 0);
  ASSERT_EQ(find(3), LOOKUP_MATCH);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(next(), 4u) << "a get next from 3 after another process's commit";

  // This process's own commits, through another block and through this one.
  ASSERT_EQ(find(5), LOOKUP_MATCH);
  const std::vector<unsigned char> six = MakeEntry(6), seven = MakeEntry(7);
  ASSERT_EQ(LKUP_Insert(&other, six.data(), static_cast<uint32_t>(six.size())), 0);
  EXPECT_EQ(next(), 6u) << "a get next from 5 after another block's commit";
  ASSERT_EQ(LKUP_Insert(&block, seven.data(), static_cast<uint32_t>(seven.size())), 0);
  EXPECT_EQ(find(7), LOOKUP_MATCH);
  EXPECT_EQ(next(), 8u);
  EXPECT_EQ(LKUP_Close(&other), 0);
  EXPECT_EQ(LKUP_Close(&block), 0);
  EXPECT_EQ(LKUP_Stop(), 0);
}

// Threads keep their reads while a thread of the same process commits:
// an insert acknowledged before a read begins is found by that read, and
// a get next from the entry before it meets it.
TEST(KeptReadsTest, ThreadsThatKeepReadsSeeEachCommitMadeBeforeTheirCall) {
  TempDir dir;
  const std::string file = dir.File("threads.ent");
  MakeEntryFile(file, {1000}, true, false);
  PositionBlock writing;
  std::memset(&writing, 0, sizeof writing);
  ASSERT_EQ(LKUP_Open(file.c_str(), &writing), 0);
  ASSERT_TRUE(PassTheReadsNotKept(&writing, 1000));  // the readers' reads are kept
  std::atomic<uint32_t> last{1000};  // inserted and acknowledged
  std::atomic<bool> done{false};
  std::vector<std::string> failures(3);
  std::vector<std::thread> readers;
  for (size_t r = 0; r < failures.size(); ++r)
    readers.emplace_back([&, r] {
      ReaderBlock reader(file);
      if (!reader.opened()) failures[r] = "open failed";
      while (!done.load() && failures[r].empty()) {
        const uint32_t id = last.load();
        const std::string text = EntryText(id - 1), kind = EntryKind(id - 1);
        if (id > 1000 && reader.Find3First(text, kind) != LOOKUP_MATCH)
          failures[r] = "no " + text;
        else if (id > 1000 && (reader.Find1Next("entry-", EntryKind(id)) < 0 || reader.Id() != id))
          failures[r] = "the get next from " + text + " did not meet " + EntryText(id);
      }
    });
  for (uint32_t id = 1001; id < 1400 && !HasFailure(); ++id) {
    const std::vector<unsigned char> record = MakeEntry(id);
    ASSERT_EQ(LKUP_Insert(&writing, record.data(), static_cast<uint32_t>(record.size())), 0);
    last.store(id);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  done = true;
  for (std::thread& t : readers) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(LKUP_Close(&writing), 0);
  EXPECT_EQ(LKUP_Stop(), 0);
}

// Readers keep their transactions while a writer of the same process
// grows the map (opened small, it grows at the first insert): the remap
// waits for the calls on kept transactions and ends those first (their
// cursors point into the old map), and no read fails or returns other
// bytes.  Three files, three remaps.
TEST(KeptReadsTest, RemapsWhileThreadsKeepReadsLoseNone) {
  TempDir dir;
  for (const char* name : {"remap1.ent", "remap2.ent", "remap3.ent"}) {
    const std::string file = dir.File(name);
    MakeEntryFile(file, IdRange(1, 20), true, false);
    setenv("RECMGR_MAP_SIZE", "1048576", 1);
    PositionBlock writing;
    std::memset(&writing, 0, sizeof writing);
    ASSERT_EQ(LKUP_Open(file.c_str(), &writing), 0);
    unsetenv("RECMGR_MAP_SIZE");
    ASSERT_TRUE(PassTheReadsNotKept(&writing));  // the readers' reads are kept
    RecmgrStorageInfo first;
    ASSERT_EQ(recmgr_storage_info(file.c_str(), &first), 0);
    std::atomic<bool> done{false};
    std::atomic<int> reading{0};
    std::vector<std::string> failures(3);
    std::vector<std::thread> readers;
    for (size_t r = 0; r < failures.size(); ++r)
      readers.emplace_back([&, r] {
        ReaderBlock reader(file);
        if (!reader.opened()) failures[r] = "open failed";
        uint32_t n = 0;
        for (uint32_t id = 1; !done.load() && failures[r].empty(); id = id % 19 + 1) {
          const std::string text = EntryText(id), kind = EntryKind(id);
          if (reader.Find3First(text, kind) != LOOKUP_MATCH || !reader.Holds(MakeEntry(id)))
            failures[r] = "lost " + text;
          else if (reader.Find1Next("entry-", EntryKind(id + 1)) < 0 || reader.Id() != id + 1)
            failures[r] = "no next after " + text;
          if (++n == 20) ++reading;
        }
        // One that stopped early, failing, holds the writer back no longer.
        if (n < 20) ++reading;
      });
    while (reading.load() < 3) std::this_thread::yield();
    GrowthOfInserts(&writing, file, 1000, 300);
    done = true;
    for (std::thread& t : readers) t.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "") << name;
    RecmgrStorageInfo last;
    ASSERT_EQ(recmgr_storage_info(file.c_str(), &last), 0);
    EXPECT_GT(last.map_bytes, first.map_bytes) << name << ": the map never grew";
    EXPECT_EQ(LKUP_Close(&writing), 0);
  }
  EXPECT_EQ(LKUP_Stop(), 0);
}

}  // namespace
}  // namespace reliability
