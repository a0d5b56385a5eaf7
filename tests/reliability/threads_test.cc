// Threads, each on its own position block of one file, mix inserts with
// every lookup of the library.  No call fails (a wait for the writer lock
// is not a failure) and afterwards every insert is found once along each
// key.  Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "entry_records.h"
#include "file_checks.h"
#include "lkup.h"

namespace reliability {
namespace {

// What each lookup must answer for an entry just inserted.  The sentinel
// sorts last, so get-next never reaches the end of a key path, and every
// key value is unique, so each next record is another entry's.
struct ThreadResult {
  std::vector<uint32_t> inserted;
  std::string failures;
  long calls = 0;
};

void RunWriter(const std::string& file, uint32_t first, uint32_t count, ThreadResult* out) {
  PositionBlock block;
  std::memset(&block, 0, sizeof block);
  if (int32_t status = LKUP_Open(file.c_str(), &block); status != 0) {
    out->failures = "open gave " + std::to_string(status);
    return;
  }
  std::vector<unsigned char> buffer(READ_DATA_LENGTH);
  auto expect = [&](const char* call, uint32_t id, int32_t got, int32_t want) {
    ++out->calls;
    if (got != want && out->failures.size() < 2000)
      out->failures += EntryText(id) + " " + call + " gave " + std::to_string(got) + ", not " +
                       std::to_string(want) + "; ";
  };
  for (uint32_t id = first; id < first + count; ++id) {
    const std::vector<unsigned char> record = MakeEntry(id);
    const std::string text = EntryText(id), kind = EntryKind(id), digits = EntryDigits(id);
    const char *t = text.c_str(), *k = kind.c_str(), *d = digits.c_str();
    const int32_t status = LKUP_Insert(&block, record.data(), static_cast<uint32_t>(record.size()));
    expect("Insert", id, status, 0);
    if (status == 0) out->inserted.push_back(id);
    void* b = buffer.data();
    expect("Find1_first", id, LKUP_Find1_first(&block, t, k, b), LOOKUP_MATCH);
    expect("Find1_next", id, LKUP_Find1_next(&block, t, k, b), LOOKUP_MISS);
    expect("Find3_first", id, LKUP_Find3_first(&block, t, k, b), LOOKUP_MATCH);
    expect("Find3_first bytes", id, std::memcmp(b, record.data(), record.size()) == 0, 1);
    expect("Find3_next", id, LKUP_Find3_next(&block, t, k, b), LOOKUP_MISS);
    expect("Find5", id, LKUP_Find5(&block, t, k), LOOKUP_MATCH);
    expect("Find2_first", id, LKUP_Find2_first(&block, t, k), LOOKUP_MISS);
    expect("Find2_next", id, LKUP_Find2_next(&block, t, k), 0);
    expect("Find4", id, LKUP_Find4(&block, k, d, b), LOOKUP_MATCH);
    expect("Find6_first", id, LKUP_Find6_first(&block, k, d, "0", b), LOOKUP_MATCH);
    expect("Find6_next", id, LKUP_Find6_next(&block, k, d, "0", b), LOOKUP_MISS);
  }
  expect("Close", first, LKUP_Close(&block), 0);
}

// A reader that keeps finding the sentinel and the fixture's entries while
// the writers work, on its own block.
void RunReader(const std::string& file, const std::atomic<bool>* done, ThreadResult* out) {
  PositionBlock block;
  std::memset(&block, 0, sizeof block);
  if (LKUP_Open(file.c_str(), &block) != 0) {
    out->failures = "reader open failed";
    return;
  }
  std::vector<unsigned char> buffer(READ_DATA_LENGTH);
  for (uint32_t id = 1; !done->load(); id = id % 20 + 1) {
    const std::string text = EntryText(id), kind = EntryKind(id);
    out->calls += 2;
    if (LKUP_Find3_first(&block, text.c_str(), kind.c_str(), buffer.data()) != LOOKUP_MATCH ||
        LKUP_Find1_first(&block, "zzzz", "Z", buffer.data()) != LOOKUP_MATCH) {
      out->failures = "reader lost " + text;
      break;
    }
  }
  LKUP_Close(&block);
}

TEST(ThreadsTest, ThreadsOnTheirOwnBlocksMixInsertsAndEveryLookup) {
  const int writers = static_cast<int>(EnvNumber("LKUP_REL_THREADS", 4));
  const uint32_t per_thread = static_cast<uint32_t>(EnvNumber("LKUP_REL_THREAD_INSERTS", 100));
  TempDir dir;
  const std::string file = dir.File("threads.ent");
  const std::vector<uint32_t> fixture = IdRange(1, 20);
  // Without a transaction: a transaction holds LMDB's writer lock across
  // calls, and ThreadSanitizer reports the order "block lock, then writer
  // lock" against "writer lock, then block lock" of the next insert on the
  // same block, a cycle only one block used by two threads at once could
  // close.  This test is about threads on their own blocks.
  MakeEntryFile(file, fixture, true, false);

  std::vector<ThreadResult> results(writers + 1);
  {
    QuietStdout quiet;  // the Find6 trace lines
    std::atomic<bool> done{false};
    std::thread reader(RunReader, file, &done, &results[writers]);
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t)
      threads.emplace_back(RunWriter, file, static_cast<uint32_t>(t + 1) * 100000, per_thread,
                           &results[t]);
    for (std::thread& t : threads) t.join();
    done = true;
    reader.join();
  }
  std::vector<uint32_t> inserted = fixture;
  long calls = 0;
  for (const ThreadResult& r : results) {
    EXPECT_EQ(r.failures, "");
    inserted.insert(inserted.end(), r.inserted.begin(), r.inserted.end());
    calls += r.calls;
  }
  EXPECT_EQ(inserted.size(), fixture.size() + writers * per_thread);
  EXPECT_EQ(ExpectExactly(ReadBack(file), inserted), "");
  std::printf("threads test: %d writer threads and 1 reader, %zu inserts, %ld calls, none failed\n",
              writers, inserted.size() - fixture.size(), calls);
}

}  // namespace
}  // namespace reliability
