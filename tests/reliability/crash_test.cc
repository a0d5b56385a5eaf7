// A writer killed with SIGKILL at random moments loses nothing it was told
// had been stored, stores nothing half, and leaves a file that checks clean.
// LKUP_CRASH_ROUNDS sets the number of kills (default 50, at most 999).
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

TEST(CrashTest, KilledWriterLosesNoAcknowledgedInsert) {
  const long rounds = std::min(EnvNumber("LKUP_CRASH_ROUNDS", 50), 999L);
  const unsigned seed = static_cast<unsigned>(EnvNumber("LKUP_CRASH_SEED", std::random_device{}()));
  std::printf("crash test: %ld rounds, seed %u (LKUP_CRASH_SEED repeats a run)\n", rounds, seed);
  std::mt19937 random(seed);
  TempDir dir;
  const std::string file = dir.File("crash.ent");
  MakeEntryFile(file, {});

  std::vector<uint32_t> acknowledged;  // every insert reported with status 0
  std::vector<uint32_t> unreported;    // stored in flight, never reported
  long kills = 0, early_kills = 0, verified = 0;
  for (long round = 1; round <= rounds; ++round) {
    const uint32_t first = static_cast<uint32_t>(round) * kIdsPerRound;
    Child child({"insert", file, std::to_string(first), std::to_string(kIdsPerRound - 1)});
    ASSERT_TRUE(child.started());
    // Most kills land among inserts, after a random number of them and a
    // random fraction of the next; some land during start-up and open.
    const bool early = round % 5 == 0;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(random() % 20000);
    const uint32_t wait_for = 1 + random() % 60;
    uint32_t reported = 0;
    Report report;
    bool open_seen = false;
    for (;;) {
      if (early) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !child.ReadReport(&report, static_cast<int>(left.count()))) break;
      } else {
        if (reported >= wait_for || !child.ReadReport(&report)) break;
      }
      if (report.id == kReportOpen) {
        ASSERT_EQ(report.status, 0) << "open in round " << round;
        open_seen = true;
        continue;
      }
      ASSERT_EQ(report.status, 0) << "insert of " << report.id << " in round " << round;
      acknowledged.push_back(report.id);
      ++reported;
    }
    if (!early) std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    child.Kill(SIGKILL);
    // Whatever was written to the pipe before the kill was acknowledged.
    while (child.ReadReport(&report)) {
      if (report.id == kReportOpen) continue;
      ASSERT_EQ(report.status, 0) << "insert of " << report.id << " in round " << round;
      if (report.id < kReportOpen) {
        acknowledged.push_back(report.id);
        ++reported;
      }
    }
    const int wait_status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL)
        << "round " << round << ": " << DescribeWait(wait_status);
    ++kills;
    if (!open_seen || reported == 0) ++early_kills;

    // The insert in flight may have committed before the kill; it must then
    // be there whole, and it is the only record that may be new.
    const FileContents contents = ReadBack(file);
    std::vector<uint32_t> maybe = unreported;
    maybe.push_back(first + reported);
    const std::string why = ExpectExactly(contents, acknowledged, maybe);
    ASSERT_EQ(why, "") << "after the kill of round " << round << " (seed " << seed << ")";
    if (contents.counts[0].count(first + reported)) unreported.push_back(first + reported);
    verified += static_cast<long>(acknowledged.size());
  }
  // One last full pass through every lookup of the library.
  const FileContents last = ReadBack(file, acknowledged);
  EXPECT_EQ(ExpectExactly(last, acknowledged, unreported), "");
  std::printf("crash test: %ld kills survived (%ld before the first insert), %zu inserts "
              "acknowledged and all found, %zu stored in flight, %ld record checks\n",
              kills, early_kills, acknowledged.size(), unreported.size(), verified);
  RecordProperty("kills", static_cast<int>(kills));
  RecordProperty("inserts_verified", static_cast<int>(acknowledged.size()));
}

}  // namespace
}  // namespace reliability
