// I/O errors injected into each of the record manager's file calls in turn:
// for N = 1, 2, ... the Nth counted call fails (once, or from then on),
// until a run meets no Nth call.  Every failure must come back as a status
// (2 or 18), no acknowledged record may be lost, and once the faults stop
// the file opens and checks clean.  The same shim also cuts the power at
// each write and flush in turn (PowerLossTest, below).  Runs the helper
// under an LD_PRELOAD shim, so it is kept out of sanitizer builds.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include "child_process.h"
#include "entry_records.h"
#include "file_checks.h"
#include "lkup.h"
#include "recmgr.h"

namespace reliability {
namespace {

struct FaultCase {
  const char* calls;  // the shim's call group
  int error;          // errno of the failing call
  const char* mode;   // once | persist
  int first;          // what the call that meets the fault answers
  bool may_get_past = false;  // recmgr may get past it (a map refused once: a smaller one)
};

std::ostream& operator<<(std::ostream& out, const FaultCase& c) {
  return out << c.calls << "_" << c.error << "_" << c.mode;
}

// After a failed commit LMDB may refuse every later write of that process
// until the file is reopened: those calls answer 2.
const std::set<int> kIoStatuses = {2, 18, RM_STATUS_NO_MAP_SPACE};

class IoErrorTest : public ::testing::TestWithParam<FaultCase> {
 public:
  static long faults_injected_;
  static long runs_;

  static void TearDownTestSuite() {
    std::printf(
        "I/O error test: %ld faults injected over %ld runs, all answered with a "
        "status, nothing acknowledged lost\n",
        faults_injected_, runs_);
  }

  // Runs the helper once with the Nth call failing; returns the faults
  // injected.  Fills what the helper reported.
  long RunOnce(const TempDir& dir, const std::vector<std::string>& args, long n,
               std::vector<Report>* reports, int* wait_status) {
    const FaultCase& c = GetParam();
    const std::string log = dir.path() + ".log";
    std::filesystem::remove(log);
    ChildOptions options;
    options.env = {std::string("LD_PRELOAD=") + RELIABILITY_SHIM_PATH,
                   "RELFAULT_DIR=" + dir.path(),
                   std::string("RELFAULT_CALLS=") + c.calls,
                   "RELFAULT_NTH=" + std::to_string(n),
                   std::string("RELFAULT_MODE=") + c.mode,
                   "RELFAULT_ERRNO=" + std::to_string(c.error),
                   "RELFAULT_LOG=" + log};
    Child child(args, options);
    Report report;
    while (child.ReadReport(&report)) reports->push_back(report);
    *wait_status = child.Wait();
    std::istringstream lines(ReadWholeFile(log));
    std::string line;
    long faults = 0;
    while (std::getline(lines, line)) ++faults;
    std::filesystem::remove(log);
    ++runs_;
    faults_injected_ += faults;
    return faults;
  }
};
long IoErrorTest::faults_injected_ = 0;
long IoErrorTest::runs_ = 0;

constexpr long kMaxRuns = 300;
const std::vector<uint32_t> kBase = IdRange(1, 20);

// What one run left: the reports, the faults injected and the file.
struct FaultRun {
  long n;
  long faults;
  const std::string& file;
  const std::vector<Report>& reports;
};

// For N = 1, 2, ...: the helper runs with args on a fresh copy of a file of
// kBase (args' "FILE" stands for it) and the Nth counted call failing; then
// check judges the run.  Stops after the first run that met no Nth call, or
// at a fatal failure.  Returns the number of runs.
long EveryFault(IoErrorTest& test, std::vector<std::string> args,
                const std::function<void(const FaultRun&)>& check) {
  TempDir pristine;
  const std::string base = pristine.File("base.ent");
  MakeEntryFile(base, kBase);
  long n = 1;
  for (; n <= kMaxRuns; ++n) {
    TempDir dir;
    const std::string file = dir.File("io.ent");
    std::filesystem::copy_file(base, file);
    std::vector<std::string> with_file = args;
    for (std::string& a : with_file)
      if (a == "FILE") a = file;
    std::vector<Report> reports;
    int wait_status = 0;
    const long faults = test.RunOnce(dir, with_file, n, &reports, &wait_status);
    [&] {
      ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0)
          << "N=" << n << ": " << DescribeWait(wait_status);
      check(FaultRun{n, faults, file, reports});
    }();
    if (::testing::Test::HasFatalFailure() || faults == 0) break;
  }
  EXPECT_LT(n, kMaxRuns) << "still injecting after " << kMaxRuns << " runs";
  return n;
}

TEST_P(IoErrorTest, InsertsAnswerEveryFaultAndLoseNothing) {
  const FaultCase& c = GetParam();
  const long runs = EveryFault(*this, {"insert", "FILE", "100", "5", "5"}, [&](const FaultRun& run) {
    const long n = run.n;
    std::vector<uint32_t> acknowledged = kBase, failed;
    for (const Report& r : run.reports) {
      if (r.status == 0) {
        if (r.id <= kMaxEntryId) acknowledged.push_back(r.id);
        continue;
      }
      if (failed.empty() && r.id != kReportClose && r.id != kReportStop) {
        EXPECT_EQ(r.status, c.first)
            << "N=" << n << ": the first failure, call " << std::hex << r.id;
      }
      EXPECT_TRUE(kIoStatuses.count(r.status))
          << "N=" << n << ": call " << std::hex << r.id << std::dec << " gave " << r.status;
      failed.push_back(r.id);
    }
    bool any_failed = false;
    for (const Report& r : run.reports) any_failed |= r.status != 0;
    EXPECT_TRUE(run.faults == 0 || any_failed || c.may_get_past)
        << "N=" << n << ": a fault was injected but every call reported success";
    const FileContents after = ReadBack(run.file, {1, 20});
    ASSERT_EQ(ExpectExactly(after, acknowledged, failed), "") << "after the fault at N=" << n;
  });
  std::printf("%s %s errno %d: %ld runs\n", c.calls, c.mode, c.error, runs);
}

// A transaction of five inserts under the same faults: stored whole when
// its end answers 0, not at all when anything in it failed.
TEST_P(IoErrorTest, TransactionIsStoredWholeOrNotAtAll) {
  const std::vector<uint32_t> batch = IdRange(100, 5);
  EveryFault(*this, {"bulk", "FILE", "100", "5", "5"}, [&](const FaultRun& run) {
    const long n = run.n;
    bool committed = false, any_failed = false;
    for (const Report& r : run.reports) {
      if (r.id == kReportEnd && r.status == 0) committed = true;
      if (r.status == 0 || (r.id == kReportEnd && r.status == -1)) continue;  // -1: aborted
      any_failed = true;
      EXPECT_TRUE(kIoStatuses.count(r.status))
          << "N=" << n << ": call " << std::hex << r.id << std::dec << " gave " << r.status;
    }
    EXPECT_TRUE(run.faults == 0 || any_failed || GetParam().may_get_past)
        << "N=" << n << ": a fault was injected but every call reported success";
    std::vector<uint32_t> expected = kBase;
    if (committed) expected.insert(expected.end(), batch.begin(), batch.end());
    ASSERT_EQ(ExpectExactly(ReadBack(run.file, {1, 20}), expected), "")
        << "after the fault at N=" << n << (committed ? ", committed" : ", not committed");
  });
}

TEST_P(IoErrorTest, FailedCreationLeavesTheOldFileWhole) {
  const FaultCase& c = GetParam();
  const long runs = EveryFault(*this, {"create", "FILE"}, [&](const FaultRun& run) {
    const long n = run.n;
    ASSERT_EQ(run.reports.size(), 1u);
    const int status = run.reports[0].status;
    if (status == 0) {
      // Created: the file is new and empty.
      EXPECT_EQ(ExpectExactly(ReadBack(run.file), {}), "") << "N=" << n;
    } else {
      EXPECT_TRUE(status == 25 || kIoStatuses.count(status))
          << "N=" << n << ": create gave " << status;
      EXPECT_EQ(ExpectExactly(ReadBack(run.file, {1, 20}), kBase), "")
          << "N=" << n << ", status " << status;
    }
  });
  std::printf("create: %s %s errno %d: %ld runs\n", c.calls, c.mode, c.error, runs);
}

INSTANTIATE_TEST_SUITE_P(
    EveryWritePath, IoErrorTest,
    ::testing::Values(FaultCase{"open", EIO, "once", 2}, FaultCase{"open", EIO, "persist", 2},
                      FaultCase{"write", EIO, "once", 2}, FaultCase{"write", EIO, "persist", 2},
                      FaultCase{"write", ENOSPC, "once", 18},
                      FaultCase{"write", ENOSPC, "persist", 18}, FaultCase{"sync", EIO, "once", 2},
                      FaultCase{"sync", EIO, "persist", 2}, FaultCase{"truncate", EIO, "once", 2},
                      FaultCase{"truncate", EIO, "persist", 2},
                      FaultCase{"mmap", ENOMEM, "once", RM_STATUS_NO_MAP_SPACE, true},
                      FaultCase{"mmap", ENOMEM, "persist", RM_STATUS_NO_MAP_SPACE}),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
      std::ostringstream name;
      name << info.param.calls << "_"
           << (info.param.error == EIO      ? "EIO"
               : info.param.error == ENOSPC ? "ENOSPC"
                                            : "ENOMEM")
           << "_" << info.param.mode;
      return name.str();
    });

// A power loss at each write or flush in turn: every write not yet flushed
// is undone (all of them, or a random half, as a disk that reorders its
// cache would), and the process stops there.  The file must open and check
// clean.  With full sync every insert that returned 0 is there; in the
// default mode the latest one may be missing.
struct PowerCase {
  bool full_sync;
  const char* loss;  // all | some
};

class PowerLossTest : public ::testing::TestWithParam<PowerCase> {};

TEST_P(PowerLossTest, FileSurvivesWithAcknowledgedInserts) {
  const PowerCase& c = GetParam();
  TempDir pristine;
  const std::string base = pristine.File("base.ent");
  MakeEntryFile(base, kBase);
  long n = 1, losses = 0, latest_missing = 0;
  for (; n <= kMaxRuns; ++n) {
    TempDir dir;
    const std::string file = dir.File("power.ent");
    std::filesystem::copy_file(base, file);
    const std::string log = dir.path() + ".log";
    ChildOptions options;
    options.env = {std::string("LD_PRELOAD=") + RELIABILITY_SHIM_PATH,
                   "RELFAULT_DIR=" + dir.path(),
                   "RELFAULT_CALLS=write,sync",
                   "RELFAULT_NTH=" + std::to_string(n),
                   "RELFAULT_MODE=powerloss",
                   std::string("RELFAULT_LOSS=") + c.loss,
                   "RELFAULT_LOG=" + log,
                   std::string("RECMGR_SYNC=") + (c.full_sync ? "full" : "")};
    Child child({"insert", file, "100", "12"}, options);
    std::vector<uint32_t> acknowledged = kBase;
    Report report;
    while (child.ReadReport(&report)) {
      ASSERT_EQ(report.status, 0) << "N=" << n << ": call " << std::hex << report.id;
      if (report.id <= kMaxEntryId) acknowledged.push_back(report.id);
    }
    const int wait_status = child.Wait();
    ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0)
        << DescribeWait(wait_status);
    const bool lost_power = !ReadWholeFile(log).empty();
    std::filesystem::remove(log);
    std::vector<uint32_t> maybe = {static_cast<uint32_t>(100 + acknowledged.size() - kBase.size())};
    if (!c.full_sync && acknowledged.size() > kBase.size()) {
      maybe.push_back(acknowledged.back());
      acknowledged.pop_back();
    }
    const FileContents after = ReadBack(file, {1, 20});
    ASSERT_EQ(ExpectExactly(after, acknowledged, maybe), "") << "after a power loss at N=" << n;
    if (!c.full_sync && maybe.size() == 2 && !after.counts[0].count(maybe[1])) ++latest_missing;
    if (!lost_power) break;
    ++losses;
  }
  EXPECT_LT(n, kMaxRuns);
  std::printf(
      "power loss (%s sync, %s unflushed writes lost): %ld losses survived, latest "
      "insert missing after %ld\n",
      c.full_sync ? "full" : "default", c.loss, losses, latest_missing);
}

INSTANTIATE_TEST_SUITE_P(BothSyncModes, PowerLossTest,
                         ::testing::Values(PowerCase{false, "all"}, PowerCase{false, "some"},
                                           PowerCase{true, "all"}, PowerCase{true, "some"}),
                         [](const ::testing::TestParamInfo<PowerCase>& info) {
                           return std::string(info.param.full_sync ? "full" : "default") + "_" +
                                  info.param.loss;
                         });


// A map that must grow (capped at the open, uncapped for the inserts) while
// the file's Nth mmap fails, once or from then on.  LMDB lets go of the old
// map before it makes the new one: a refused new one leaves the process
// none, and its next use of the file faulted.  Now every insert answers
// 1001 (or the failure's own status) from then on and a lookup fails (a whole map: it finds entry 1),
// the process closes and ends cleanly, and every acknowledged insert is
// stored.
TEST(MapLossTest, AMapRefusedWhileGrowingAnswers1001AndLosesNothing) {
  TempDir pristine;
  const std::string base = pristine.File("base.ent");
  MakeEntryFile(base, kBase);
  // ENOSPC stands for Windows' full disk, where the map's new end cannot be
  // set after LMDB let go of the old map: its own status, 18.
  struct LossCase {
    const char* mode;
    int error;
    int status;
  };
  for (const LossCase& c : {LossCase{"once", ENOMEM, RM_STATUS_NO_MAP_SPACE},
                            LossCase{"persist", ENOMEM, RM_STATUS_NO_MAP_SPACE},
                            LossCase{"once", ENOSPC, RM_STATUS_DISK_FULL}}) {
    const char* mode = c.mode;
    bool met_a_lost_map = false;
    long faults = 1;
    for (long n = 1; n <= 20 && faults > 0; ++n) {
      TempDir dir;
      const std::string file = dir.File("io.ent");
      std::filesystem::copy_file(base, file);
      const std::string log = dir.path() + ".log";
      ChildOptions options;
      options.env = {std::string("LD_PRELOAD=") + RELIABILITY_SHIM_PATH,
                     "RELFAULT_DIR=" + dir.path(), "RELFAULT_CALLS=mmap",
                     "RELFAULT_NTH=" + std::to_string(n), std::string("RELFAULT_MODE=") + mode,
                     "RELFAULT_ERRNO=" + std::to_string(c.error), "RELFAULT_LOG=" + log};
      Child child({"--map-cap-until-open=2097152", "insert", file, "100", "20", "3"}, options);
      std::vector<Report> reports;
      Report report;
      while (child.ReadReport(&report)) reports.push_back(report);
      const int wait_status = child.Wait();
      std::istringstream lines(ReadWholeFile(log));
      std::string line;
      faults = 0;
      while (std::getline(lines, line)) ++faults;
      std::filesystem::remove(log);
      ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0)
          << mode << " N=" << n << ": " << DescribeWait(wait_status);
      std::vector<uint32_t> acknowledged = kBase, failed;
      bool open_failed = false;
      for (const Report& r : reports) {
        if (r.id == kReportOpen) open_failed = r.status != 0;
        if (r.id == kReportLookup) {
          EXPECT_EQ(r.status, failed.empty() ? LOOKUP_MATCH : LOOKUP_FAILURE)
              << mode << " N=" << n << ": the lookup after the inserts";
        }
        if (r.id == kReportClose || r.id == kReportStop) {
          EXPECT_EQ(r.status, 0) << mode << " N=" << n << ": close or stop";
        }
        if (r.id > kMaxEntryId) continue;
        if (r.status == 0) {
          EXPECT_TRUE(failed.empty()) << mode << " N=" << n << ": " << r.id
                                      << " stored after a lost map";
          acknowledged.push_back(r.id);
        } else {
          EXPECT_EQ(r.status, c.status) << mode << " " << c.error << " N=" << n << ": " << r.id;
          failed.push_back(r.id);
        }
      }
      met_a_lost_map |= !open_failed && !failed.empty();
      ASSERT_EQ(ExpectExactly(ReadBack(file, {1, 20}), acknowledged, failed), "")
          << mode << " N=" << n;
    }
    EXPECT_TRUE(met_a_lost_map) << mode << " " << c.error << ": no run refused the grown map";
  }
}

}  // namespace
}  // namespace reliability
