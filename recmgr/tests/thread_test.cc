// thread_test.cc - calls on different blocks from different threads:
// readers walking while writers insert, and inserts waiting for another
// thread's transaction (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "test_util.h"

namespace {

using namespace recmgr_test;

TEST(ThreadTest, ReadersAndWritersOnOneFile) {
  ScratchDir dir;
  const std::string file = dir.File("threads.dat");
  ASSERT_EQ(Create(file, EntryFileBlock()), 0);
  const int kWriters = 2, kEach = 200, kReaders = 4;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      unsigned char pb[RM_POSITION_BLOCK_SIZE];
      if (Open(file, pb) != 0) ++failures;
      for (int i = 0; i < kEach; ++i) {
        auto r = Record(215, "w" + std::to_string(w) + "-" + std::to_string(i));
        r[201] = 'N';
        if (Insert(pb, r.data(), 215) != 0) ++failures;
      }
      if (Close(pb) != 0) ++failures;
    });
  for (int t = 0; t < kReaders; ++t)
    threads.emplace_back([&] {
      unsigned char pb[RM_POSITION_BLOCK_SIZE], data[4000], key[256];
      if (Open(file, pb, RM_OPEN_READ_ONLY) != 0) ++failures;
      while (writing.load()) {
        std::memset(key, 0, sizeof key);
        uint32_t n = sizeof data;
        int16_t s = BTRCALL(RM_OP_GET_GREATER_OR_EQUAL, pb, data, &n, key, 255, 0);
        std::string previous;
        while (s == 0) {
          std::string text(reinterpret_cast<char*>(key));
          if (text < previous) ++failures;  // order holds while others insert
          previous = text;
          n = sizeof data;
          s = BTRCALL(RM_OP_GET_NEXT, pb, data, &n, key, 255, 0);
        }
        if (s != RM_STATUS_END_OF_FILE && s != 0) ++failures;
      }
      if (Close(pb) != 0) ++failures;
    });
  for (int w = 0; w < kWriters; ++w) threads[size_t(w)].join();
  writing = false;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(failures.load(), 0);
  RecmgrStorageInfo info;
  ASSERT_EQ(recmgr_storage_info(file.c_str(), &info), 0);
  EXPECT_EQ(info.records, uint64_t(kWriters * kEach));
  char report[300];
  EXPECT_EQ(recmgr_check_file(file.c_str(), report, sizeof report), 0) << report;
}

TEST(ThreadTest, OpenCloseAndStopRaceSafely) {
  ScratchDir dir;
  const std::string file = dir.File("race.dat");
  ASSERT_EQ(Create(file, EntryFileBlock()), 0);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      uint8_t id[RM_CLIENT_ID_SIZE] = {uint8_t(t + 1)};
      std::string name = file;
      for (int i = 0; i < 50; ++i) {
        unsigned char pb[RM_POSITION_BLOCK_SIZE];
        char scratch[8];
        uint32_t n = sizeof scratch;
        if (BTRCALLID(RM_OP_OPEN, pb, scratch, &n, &name[0], 255, 0, id) != 0) ++failures;
        if (i % 2)
          n = 0, BTRCALLID(RM_OP_STOP, nullptr, nullptr, &n, nullptr, 0, 0, id);
        else if (Close(pb) != 0)
          ++failures;
        if (Close(pb) != RM_STATUS_FILE_NOT_OPEN) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

int16_t Call(int16_t op) {
  uint32_t n = 0;
  return BTRCALL(op, nullptr, nullptr, &n, nullptr, 0, 0);
}

int16_t InsertText(void* pb, const std::string& text) {
  auto r = Record(215, text);
  return Insert(pb, r.data(), 215);
}

bool Found(void* pb, const std::string& text) {
  unsigned char data[4000], key[256] = {};
  std::memcpy(key, text.data(), text.size());
  uint32_t n = sizeof data;
  return BTRCALL(RM_OP_GET_EQUAL, pb, data, &n, key, 255, 0) == 0;
}

// Thread A's transaction holds the file's writer lock; thread B's insert
// on another block of the same file waits for it to end, then is stored.
TEST(ThreadTest, InsertWaitsForAnotherThreadsTransaction) {
  ScratchDir dir;
  const std::string file = dir.File("wait.dat");
  ASSERT_EQ(Create(file, EntryFileBlock()), 0);
  unsigned char pa[RM_POSITION_BLOCK_SIZE], pb[RM_POSITION_BLOCK_SIZE], pc[RM_POSITION_BLOCK_SIZE];
  ASSERT_EQ(Open(file, pa), 0);
  ASSERT_EQ(Open(file, pb), 0);
  ASSERT_EQ(Open(file, pc), 0);
  ASSERT_EQ(Call(RM_OP_BEGIN_TRANSACTION), 0);
  ASSERT_EQ(InsertText(pa, "a1"), 0);
  std::atomic<bool> started{false}, done{false};
  int16_t b_status = -1;
  std::thread b([&] {
    started = true;
    b_status = InsertText(pb, "b1");
    done = true;
  });
  while (!started.load()) std::this_thread::yield();
  // Give B time to reach its wait; it must not finish while A is open.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  // A goes on meanwhile.  (Another block: a second insert on pa inside the
  // transaction would take pa's lock after LMDB's writer lock, an order
  // ThreadSanitizer reports although only this thread takes both.)
  ASSERT_EQ(InsertText(pc, "a2"), 0);
  ASSERT_EQ(Call(RM_OP_END_TRANSACTION), 0);
  b.join();
  EXPECT_EQ(b_status, 0);
  for (const char* t : {"a1", "a2", "b1"}) EXPECT_TRUE(Found(pa, t)) << t;
  EXPECT_EQ(Close(pa), 0);
  EXPECT_EQ(Close(pb), 0);
  EXPECT_EQ(Close(pc), 0);
}

// A transaction that stays open past the wait: the insert gives 85 and
// stores nothing.
TEST(ThreadTest, InsertGives85WhenTheOtherTransactionOutlastsTheWait) {
  ScratchDir dir;
  const std::string file = dir.File("timeout.dat");
  ASSERT_EQ(Create(file, EntryFileBlock()), 0);
  unsigned char pa[RM_POSITION_BLOCK_SIZE], pb[RM_POSITION_BLOCK_SIZE];
  ASSERT_EQ(Open(file, pa), 0);
  ASSERT_EQ(Open(file, pb), 0);
  ASSERT_EQ(Call(RM_OP_BEGIN_TRANSACTION), 0);
  ASSERT_EQ(InsertText(pa, "a1"), 0);
  int16_t b_status = -1;
  std::thread b([&] { b_status = InsertText(pb, "b1"); });
  b.join();
  EXPECT_EQ(b_status, RM_STATUS_FILE_IN_USE);
  ASSERT_EQ(Call(RM_OP_END_TRANSACTION), 0);
  EXPECT_TRUE(Found(pa, "a1"));
  EXPECT_FALSE(Found(pa, "b1"));
  EXPECT_EQ(Close(pa), 0);
  EXPECT_EQ(Close(pb), 0);
}

}  // namespace
