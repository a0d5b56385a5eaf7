// operations_test.cc - what the operations ask of the storage below them,
// counted on the in-memory backend: one commit per insert of its own, the
// full sync a verify-mode block asks for, one commit per file at a
// transaction's end, a release after every read; buffers of exactly the
// length needed; a failed commit that changes nothing the caller sees; and
// an insert that waits for another thread's transaction, woken when it
// ends.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "backends.h"
#include "memory_backend.h"
#include "test_util.h"

namespace {

using namespace recmgr_test;

// An entry file (keys of 201, 9 and 10 bytes, variable length, compressed)
// and a fixed-length file of 20-byte records with one unique 4-byte key.
class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Create(entry_, EntryFileBlock()), 0);
    ASSERT_EQ(Create(fixed_, CreationBlock(20, 512, 0, {{1, 4, 0, 0}})), 0);
    ASSERT_EQ(Open(entry_, pe_), 0);
    ASSERT_EQ(Open(fixed_, pf_), 0);
    Memory().ResetCalls();
  }
  void TearDown() override { Call(RM_OP_STOP, nullptr); }

  static int16_t Call(uint16_t op, void* pb, void* data = nullptr, uint32_t* length = nullptr,
                      void* key = nullptr, uint8_t key_length = 0, int8_t key_number = 0) {
    uint32_t none = 0;
    return BTRCALL(op, pb, data, length ? length : &none, key, key_length, key_number);
  }
  static int16_t Get(void* pb, const std::string& text, uint8_t key_length = 255) {
    unsigned char key[256] = {}, data[4000];
    std::memcpy(key, text.data(), text.size());
    uint32_t n = sizeof data;
    return Call(RM_OP_GET_EQUAL, pb, data, &n, key, key_length);
  }
  MemoryCalls& calls() { return Memory().calls(); }

  FileNames names_{Backend::kMemory};
  std::string entry_ = names_("entry");
  std::string fixed_ = names_("fixed");
  unsigned char pe_[RM_POSITION_BLOCK_SIZE] = {};
  unsigned char pf_[RM_POSITION_BLOCK_SIZE] = {};
};

TEST_F(OperationsTest, BuffersOfExactlyTheLengthNeededAreEnough) {
  struct Case {
    const char* file;
    unsigned char* block;
    uint32_t record_length;
    uint8_t key_length;
  };
  for (const Case& c : {Case{"entry", pe_, 300, 201}, Case{"fixed", pf_, 20, 4}}) {
    SCOPED_TRACE(c.file);
    std::vector<uint8_t> record = Record(c.record_length, "k001");
    record[c.record_length - 1] = 'Z';
    unsigned char key[256];
    std::memset(key, 0xEE, sizeof key);
    uint32_t n = c.record_length;
    ASSERT_EQ(Call(RM_OP_INSERT, c.block, record.data(), &n, key, c.key_length), 0);
    EXPECT_EQ(std::memcmp(key, "k001", 4), 0);
    EXPECT_EQ(key[c.key_length], 0xEE);

    std::vector<uint8_t> data(c.record_length + 1, 0xEE);
    std::memset(key, 0, sizeof key);
    std::memcpy(key, "k001", 4);
    n = c.record_length;
    ASSERT_EQ(Call(RM_OP_GET_EQUAL, c.block, data.data(), &n, key, c.key_length), 0);
    EXPECT_EQ(n, c.record_length);
    EXPECT_EQ(std::memcmp(data.data(), record.data(), c.record_length), 0);
    EXPECT_EQ(data[c.record_length], 0xEE);
    // One byte less is too little.
    n = c.record_length - 1;
    EXPECT_EQ(Call(RM_OP_GET_EQUAL, c.block, data.data(), &n, key, c.key_length),
              RM_STATUS_DATA_BUFFER_LENGTH);
    EXPECT_EQ(Call(RM_OP_GET_EQUAL, c.block, data.data(), &n, key, c.key_length - 1),
              RM_STATUS_KEY_BUFFER_TOO_SHORT);
  }
}

TEST_F(OperationsTest, EachInsertOfItsOwnCommitsOnceWithTheBlocksSync) {
  unsigned char verify[RM_POSITION_BLOCK_SIZE];
  ASSERT_EQ(Open(fixed_, verify, RM_OPEN_VERIFY), 0);
  for (const char* k : {"k001", "k002", "k003"})
    ASSERT_EQ(Insert(pf_, Record(20, k).data(), 20), 0);
  EXPECT_EQ(calls().begin, 3);
  EXPECT_EQ(calls().insert, 3);
  EXPECT_EQ(calls().commit, 3);
  EXPECT_EQ(calls().full_sync_commit, 0);
  for (const char* k : {"k004", "k005"}) ASSERT_EQ(Insert(verify, Record(20, k).data(), 20), 0);
  EXPECT_EQ(calls().commit, 5);
  EXPECT_EQ(calls().full_sync_commit, 2);
  // A refused insert is aborted, never committed.
  EXPECT_EQ(Insert(pf_, Record(20, "k001").data(), 20), RM_STATUS_DUPLICATE_KEY);
  EXPECT_EQ(calls().commit, 5);
  EXPECT_EQ(calls().abort, 1);
  // What the operations refuse themselves never reaches the storage.
  EXPECT_EQ(Insert(pf_, Record(21, "k009").data(), 21), RM_STATUS_DATA_BUFFER_LENGTH);
  EXPECT_EQ(calls().begin, 6);
}

TEST_F(OperationsTest, ATransactionCommitsEachFileOnceAtItsEnd) {
  unsigned char verify[RM_POSITION_BLOCK_SIZE];
  ASSERT_EQ(Open(fixed_, verify, RM_OPEN_VERIFY), 0);
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "end" : "abort");
    Memory().ResetCalls();
    const std::string tag = commit ? "c" : "a";
    ASSERT_EQ(Call(RM_OP_BEGIN_TRANSACTION, nullptr), 0);
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(Insert(pe_, Record(215, tag + std::to_string(i)).data(), 215), 0);
    ASSERT_EQ(Insert(pf_, Record(20, tag + "001").data(), 20), 0);
    ASSERT_EQ(Insert(verify, Record(20, tag + "002").data(), 20), 0);
    EXPECT_EQ(calls().begin, 2);
    EXPECT_EQ(calls().commit, 0);
    ASSERT_EQ(Call(commit ? RM_OP_END_TRANSACTION : RM_OP_ABORT_TRANSACTION, nullptr), 0);
    EXPECT_EQ(calls().insert, 5);
    EXPECT_EQ(calls().commit, commit ? 2 : 0);
    // The verify-mode block's insert makes its file's commit a full one.
    EXPECT_EQ(calls().full_sync_commit, commit ? 1 : 0);
    EXPECT_EQ(calls().abort, commit ? 0 : 2);
    EXPECT_EQ(Get(pe_, tag + "1"), commit ? 0 : RM_STATUS_KEY_NOT_FOUND);
  }
}

TEST_F(OperationsTest, EveryReadReleasesWhatItRead) {
  ASSERT_EQ(Insert(pe_, Record(215, "a").data(), 215), 0);
  Memory().ResetCalls();
  EXPECT_EQ(Get(pe_, "a"), 0);
  EXPECT_EQ(Get(pe_, "b"), RM_STATUS_KEY_NOT_FOUND);
  unsigned char data[10], key[256] = {'a'};
  uint32_t n = sizeof data;
  EXPECT_EQ(Call(RM_OP_GET_EQUAL, pe_, data, &n, key, 255), RM_STATUS_DATA_BUFFER_LENGTH);
  n = sizeof data;
  EXPECT_EQ(Call(RM_OP_GET_NEXT, pe_, data, &n, key, 255), RM_STATUS_END_OF_FILE);
  EXPECT_EQ(calls().seek, 4);
  EXPECT_EQ(calls().release, 4);
}

TEST_F(OperationsTest, AFailedCommitChangesNothingTheCallerSees) {
  for (const char* t : {"a", "c"}) ASSERT_EQ(Insert(pe_, Record(215, t).data(), 215), 0);
  ASSERT_EQ(Get(pe_, "a"), 0);
  Memory().FailNextCommit(RM_STATUS_IO_ERROR);
  auto b = Record(215, "b");
  uint32_t n = 215;
  unsigned char key[256];
  std::memset(key, 0xEE, sizeof key);
  EXPECT_EQ(Call(RM_OP_INSERT, pe_, b.data(), &n, key, 255), RM_STATUS_IO_ERROR);
  EXPECT_EQ(key[0], 0xEE);
  // Still on "a": the next is "c", and "b" was never stored.
  unsigned char data[4000];
  n = sizeof data;
  ASSERT_EQ(Call(RM_OP_GET_NEXT, pe_, data, &n, key, 255), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(data), "c");
  EXPECT_EQ(Get(pe_, "b"), RM_STATUS_KEY_NOT_FOUND);
}

// The waiter is woken when the transaction ends, not at the end of its
// bound, here a minute: woken within half of it, on the busiest machine.
TEST_F(OperationsTest, AnInsertWaitingForAnotherThreadsTransactionIsWokenAtItsEnd) {
  ASSERT_EQ(Call(RM_OP_BEGIN_TRANSACTION, nullptr), 0);
  ASSERT_EQ(Insert(pe_, Record(215, "mine").data(), 215), 0);
  using Clock = std::chrono::steady_clock;
  std::promise<void> waiting;
  auto waiter = std::async(std::launch::async, [&] {
    unsigned char pb[RM_POSITION_BLOCK_SIZE];
    if (Open(fixed_, pb) != 0) return std::make_pair(int16_t(-1), Clock::now());
    recmgr_set_lock_wait(60000);
    waiting.set_value();
    const int16_t s = Insert(pb, Record(20, "k001").data(), 20);
    return std::make_pair(s, Clock::now());
  });
  waiting.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it reach its wait
  const Clock::time_point ended = Clock::now();
  ASSERT_EQ(Call(RM_OP_END_TRANSACTION, nullptr), 0);
  const auto result = waiter.get();
  EXPECT_EQ(result.first, 0);
  EXPECT_GE(result.second, ended);  // it did wait for the end
  EXPECT_LT(result.second - ended, std::chrono::seconds(30));
}

}  // namespace
