// Threads and processes that deadlock, fork or end at the wrong moment:
// every wait is bounded, nothing hangs, and a read never waits for a
// writer.
#include "hostile.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

TEST(WaitTest, OneThreadForTwoClientsNeverWaitsForItself) {
  TempDir dir;
  const std::string file = dir.File("words.ent");
  MakeEntryFile(file, kBase);
  const int result = RunBounded(
      [&] {
        ClientBlock a('A', file), b('B', file), c('C', file);
        if (a.open_status || b.open_status || c.open_status) return 10;
        std::atomic<bool> stop{false};
        std::thread single([&] {
          for (uint32_t id = 1000; !stop.load(); ++id)
            if (c.Insert(id) != 0) return;
        });
        int bad = 0;
        for (uint32_t round = 0; round < 200 && !bad; ++round) {
          if (a.Do(RM_OP_BEGIN_TRANSACTION) != 0 || a.Insert(5000 + round) != 0) bad = 11;
          if (!bad && (b.Do(RM_OP_BEGIN_TRANSACTION) != 0 || b.Insert(8000 + round) != 85))
            bad = 12;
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
  ASSERT_NE(shared, MAP_FAILED);
  new (&shared[0]) std::atomic<int>(0);
  auto side = [&](char who, const std::string& first, const std::string& second, uint32_t id) {
    ClientBlock a(who, first), b(who, second);
    int second_status = -1;
    if (a.open_status == 0 && b.open_status == 0 && a.Do(RM_OP_BEGIN_TRANSACTION) == 0 &&
        a.Insert(id) == 0) {
      shared[0].fetch_add(1);
      while (shared[0].load() < 2) std::this_thread::yield();
      second_status = b.Insert(id + 1);
      a.Do(second_status == 0 ? RM_OP_END_TRANSACTION : RM_OP_ABORT_TRANSACTION);
    }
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
  EXPECT_TRUE((x == 85 && (y == 0 || y == 85)) || (y == 85 && x == 0)) << x << " " << y;
  // What was committed is there, in both files, and nothing else.
  std::vector<uint32_t> in_one = kBase, in_two = kBase;
  if (x == 0) {
    in_one.push_back(100);
    in_two.push_back(101);
  }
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
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator has no fork handlers: a fork while the
  // writer thread allocates leaves the child that lock held for ever.
  GTEST_SKIP() << "forks beside an allocating thread, which AddressSanitizer's allocator cannot";
#endif
  TempDir dir;
  const std::string file = dir.File("words.ent");
  MakeEntryFile(file, kBase);
  PositionBlock block;
  ASSERT_EQ(LKUP_Open(file.c_str(), &block), 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint32_t id = 1000; !stop.load(); ++id) Insert(&block, id);
  });
  int hung = 0, wrong = 0;
  for (int round = 0; round < 30; ++round) {
    const int result = RunBounded([&] { return LKUP_Close(&block) == 3 ? 0 : 1; }, seconds(10));
    hung += result == -1;
    wrong += result > 0;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(hung, 0) << "children that waited for the parent's block";
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(LKUP_Close(&block), 0);
  LKUP_Stop();
}

TEST(ThreadEndTest, TransactionOfAThreadThatEndedIsAborted) {
  TempDir dir;
  const std::string file = dir.File("words.ent");
  MakeEntryFile(file, kBase);
  PositionBlock block;
  ASSERT_EQ(LKUP_Open(file.c_str(), &block), 0);
  std::thread([&] {
    ASSERT_EQ(Transaction(RM_OP_BEGIN_TRANSACTION), 0);
    ASSERT_EQ(Insert(&block, 500), 0);
  }).join();
  EXPECT_EQ(Insert(&block, 501), 0) << "the ended thread's transaction still holds the file";
  // A new thread is not taken for the owner of the ended one.
  int16_t end_status = -1;
  std::thread([&] { end_status = Transaction(RM_OP_END_TRANSACTION); }).join();
  EXPECT_EQ(end_status, 39);
  EXPECT_EQ(LKUP_Close(&block), 0);
  EXPECT_EQ(LKUP_Stop(), 0);
  std::vector<uint32_t> all = kBase;
  all.push_back(501);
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
  unsetenv("RECMGR_MAP_SIZE");
  Child holder({"hold", file, "1000", "8000", "40"});
  Report report;
  ASSERT_TRUE(holder.ReadReport(&report));
  ASSERT_EQ(report.id, kReportOpen);
  ASSERT_TRUE(holder.ReadReport(&report));  // its first batch, not yet ended
  ASSERT_EQ(report.id, kReportBegin);
  ASSERT_EQ(report.status, 0);
  auto insert = std::async(std::launch::async, [&] { return Insert(&writing, 50); });
  ASSERT_TRUE(holder.ReadReport(&report));
  ASSERT_EQ(report.id, kReportEnd);
  ASSERT_EQ(report.status, 0);
  ASSERT_TRUE(holder.ReadReport(&report));  // holding the second
  ASSERT_EQ(report.status, 0);
  auto read = std::async(std::launch::async, [&] {
    std::vector<unsigned char> data(READ_DATA_LENGTH);
    QuietStdout quiet;
    return LKUP_Find3_first(&reading, EntryText(1000).c_str(), EntryKind(1000).c_str(),
                            data.data());
  });
  const bool read_done = read.wait_for(seconds(20)) == std::future_status::ready;
  holder.Kill(SIGKILL);
  holder.Wait();
  ASSERT_TRUE(read_done) << "the read waited for another process's transaction";
  EXPECT_EQ(read.get(), 1);
  const int32_t insert_status = insert.get();
  EXPECT_TRUE(insert_status == 0 || insert_status == 85) << insert_status;
  LKUP_Close(&writing);
  LKUP_Close(&reading);
  LKUP_Stop();
}

}  // namespace
}  // namespace reliability
