// A writer killed with SIGKILL at random moments loses nothing it was told
// had been stored, stores nothing half, and leaves a file that checks clean.
// Every third writer loads in transactions of 25 inserts, whose batch must
// be there whole or not at all.  LKUP_CRASH_ROUNDS sets the number of kills
// (default 50, at most 999) and LKUP_CRASH_SEED repeats a run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "child_process.h"
#include "entry_records.h"
#include "file_checks.h"

namespace reliability {
namespace {

constexpr uint32_t kIdsPerRound = 10000;
constexpr uint32_t kBatch = 25;

// What the parent has been told by one writer.
struct Ledger {
  bool bulk = false;
  std::vector<uint32_t>* acknowledged;  // across all rounds
  std::vector<uint32_t> pending;        // inserts of an open transaction
  uint32_t reported = 0;                // inserts reported this round

  // "" or what went wrong.
  std::string Take(const Report& r) {
    if (r.status != 0) return "call " + std::to_string(r.id) + " gave " + std::to_string(r.status);
    if (r.id == kReportEnd) {
      acknowledged->insert(acknowledged->end(), pending.begin(), pending.end());
      pending.clear();
    } else if (r.id <= kMaxEntryId) {
      ++reported;
      (bulk ? pending : *acknowledged).push_back(r.id);
    }
    return "";
  }
};

TEST(CrashTest, KilledWriterLosesNoAcknowledgedInsert) {
  const long rounds = std::min(EnvNumber("LKUP_CRASH_ROUNDS", 50), 999L);
  const unsigned seed = static_cast<unsigned>(EnvNumber("LKUP_CRASH_SEED", std::random_device{}()));
  std::printf("crash test: %ld rounds, seed %u\n", rounds, seed);
  std::mt19937 random(seed);
  TempDir dir;
  const std::string file = dir.File("crash.ent");
  MakeEntryFile(file, {});

  std::vector<uint32_t> acknowledged;  // every insert reported as stored
  std::vector<uint32_t> unreported;    // stored in flight, never reported
  long kills = 0, early_kills = 0, batches_in_flight = 0, batches_committed_unreported = 0;
  for (long round = 1; round <= rounds; ++round) {
    const uint32_t first = static_cast<uint32_t>(round) * kIdsPerRound;
    Ledger ledger;
    ledger.bulk = round % 3 == 0;
    ledger.acknowledged = &acknowledged;
    const std::string count = std::to_string(kIdsPerRound - 1);
    Child child(ledger.bulk
                    ? std::vector<std::string>{"bulk", file, std::to_string(first), count,
                                               std::to_string(kBatch)}
                    : std::vector<std::string>{"insert", file, std::to_string(first), count});
    ASSERT_TRUE(child.started());
    // Most kills land among inserts, after a random number of them and a
    // random fraction of the next; some land during start-up and open.
    const bool early = round % 5 == 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 20000);
    const uint32_t wait_for = 1 + random() % 120;
    Report report;
    for (;;) {
      if (early) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !child.ReadReport(&report, static_cast<int>(left.count()))) break;
      } else if (ledger.reported >= wait_for || !child.ReadReport(&report)) {
        break;
      }
      ASSERT_EQ(ledger.Take(report), "") << "round " << round;
    }
    if (!early) std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    child.Kill(SIGKILL);
    // Whatever was written to the pipe before the kill was acknowledged.
    while (child.ReadReport(&report)) ASSERT_EQ(ledger.Take(report), "") << "round " << round;
    const int wait_status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL)
        << "round " << round << ": " << DescribeWait(wait_status);
    ++kills;
    if (ledger.reported == 0) ++early_kills;

    // A single insert in flight may have committed before the kill; a batch
    // in flight may have committed as a whole.  Nothing else may be new.
    const FileContents contents = ReadBack(file);
    std::vector<uint32_t> maybe = unreported;
    if (ledger.bulk)
      maybe.insert(maybe.end(), ledger.pending.begin(), ledger.pending.end());
    else
      maybe.push_back(first + ledger.reported);
    ASSERT_EQ(ExpectExactly(contents, acknowledged, maybe), "")
        << "after the kill of round " << round << " (seed " << seed << ")";
    if (ledger.bulk) {
      size_t present = 0;
      for (uint32_t id : ledger.pending) present += contents.counts[0].count(id);
      ASSERT_TRUE(present == 0 || present == ledger.pending.size())
          << "round " << round << ": " << present << " of a batch of " << ledger.pending.size();
      batches_in_flight += !ledger.pending.empty();
      if (present && present == ledger.pending.size()) {
        ++batches_committed_unreported;
        unreported.insert(unreported.end(), ledger.pending.begin(), ledger.pending.end());
      }
    } else if (contents.counts[0].count(first + ledger.reported)) {
      unreported.push_back(first + ledger.reported);
    }
  }
  // One last full pass through every lookup of the library.
  const FileContents last = ReadBack(file, acknowledged);
  EXPECT_EQ(ExpectExactly(last, acknowledged, unreported), "");
  std::printf(
      "crash test: %ld kills survived (%ld before the first insert), %zu acknowledged "
      "inserts all found whole, %zu more stored in flight; %ld kills inside a "
      "transaction, %ld of them after its commit\n",
      kills, early_kills, acknowledged.size(), unreported.size(), batches_in_flight,
      batches_committed_unreported);
  RecordProperty("kills", static_cast<int>(kills));
  RecordProperty("inserts_verified", static_cast<int>(acknowledged.size()));
}

}  // namespace
}  // namespace reliability
