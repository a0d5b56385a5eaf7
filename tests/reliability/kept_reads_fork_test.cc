// Fork after reads that keep their transactions (doc/storage.md,
// "Sharing"): the child leaves its parent's kept snapshots alone, can use
// none of its parent's blocks, and the reads it keeps itself are let go
// when it goes idle, as any process's.  Not under ThreadSanitizer, which
// stops a child of a threaded process that starts a thread.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "entry_records.h"
#include "file_checks.h"
#include "lkup.h"

namespace reliability {
namespace {

long long FileBytes(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

int32_t Find(PositionBlock* block, uint32_t id, std::vector<unsigned char>* data) {
  return LKUP_Find3_first(block, EntryText(id).c_str(), EntryKind(id).c_str(), data->data());
}

long long GrowthOfInserts(PositionBlock* block, const std::string& path, uint32_t first,
                          uint32_t count) {
  const long long before = FileBytes(path);
  for (uint32_t id = first; id < first + count; ++id) {
    const std::vector<unsigned char> record = MakeEntry(id);
    EXPECT_EQ(LKUP_Insert(block, record.data(), static_cast<uint32_t>(record.size())), 0) << id;
  }
  return FileBytes(path) - before;
}

TEST(KeptReadsForkTest, AChildLeavesItsParentsKeptReadsAloneAndLetsGoOfItsOwn) {
  TempDir dir;
  const std::string file = dir.File("fork.ent");
  MakeEntryFile(file, IdRange(1, 50));
  PositionBlock block, writing;
  std::memset(&block, 0, sizeof block);
  std::memset(&writing, 0, sizeof writing);
  ASSERT_EQ(LKUP_Open(file.c_str(), &block), 0);
  ASSERT_EQ(LKUP_Open(file.c_str(), &writing), 0);
  std::vector<unsigned char> data(READ_DATA_LENGTH);
  const long long alone = GrowthOfInserts(&writing, file, 1000, 200);
  // A process's first reads are given back: past them, kept, the reaper runs.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Find(&block, 7, &data), LOOKUP_MATCH);
  // The reaper that read started is past its start-up before the fork, yet
  // well within its first tick: a fork while a thread starts can leave the
  // child an allocator lock nobody releases (AddressSanitizer's has no fork
  // handlers).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  int report[2];
  ASSERT_EQ(pipe(report), 0);
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    // The parent's block is not the child's; a block of its own reads,
    // keeps its transaction, and then goes idle for longer than the bound.
    char answer[2] = {Find(&block, 7, &data) == LOOKUP_FAILURE ? '1' : '0', '0'};
    PositionBlock own;
    std::memset(&own, 0, sizeof own);
    if (LKUP_Open(file.c_str(), &own) == 0 && Find(&own, 8, &data) == LOOKUP_MATCH &&
        Find(&own, 8, &data) == LOOKUP_MATCH && Find(&own, 8, &data) == LOOKUP_MATCH)
      answer[1] = '1';
    if (write(report[1], answer, 2) != 2) _exit(3);
    std::this_thread::sleep_for(std::chrono::seconds(6));
    LKUP_Close(&own);
    LKUP_Stop();
    _exit(0);
  }
  close(report[1]);
  char answer[2] = {};
  ASSERT_EQ(read(report[0], answer, 2), 2);
  close(report[0]);
  EXPECT_EQ(answer[0], '1') << "the child used its parent's block";
  EXPECT_EQ(answer[1], '1') << "the child's own block did not read";
  // The child is idle now; once past the bound (half a second, and room
  // for a slow machine) its snapshot is let go.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const long long beside_child = GrowthOfInserts(&writing, file, 2000, 200);
  EXPECT_LE(beside_child, 2 * alone + 256 * 1024)
      << "alone: " << alone << " bytes, beside the idle child: " << beside_child;
  // The parent's block reads on, and sees what was written meanwhile.
  EXPECT_EQ(Find(&block, 7, &data), LOOKUP_MATCH);
  EXPECT_EQ(Find(&block, 2100, &data), LOOKUP_MATCH);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(LKUP_Close(&writing), 0);
  EXPECT_EQ(LKUP_Close(&block), 0);
  EXPECT_EQ(LKUP_Stop(), 0);
  EXPECT_EQ(ExpectExactly(ReadBack(file), [] {
              std::vector<uint32_t> all = IdRange(1, 50), more = IdRange(1000, 200),
                                    last = IdRange(2000, 200);
              all.insert(all.end(), more.begin(), more.end());
              all.insert(all.end(), last.begin(), last.end());
              return all;
            }()),
            "");
}

// The threads of this process, from /proc.
int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// A one-shot lookup (a find and the step past it) starts no reaper thread;
// a process that goes on calling keeps its reads, with the reaper.  In a
// child of fork, which starts with no kept reads and one thread.
TEST(KeptReadsForkTest, AOneShotLookupStartsNoThreadAndLaterReadsAreKept) {
  TempDir dir;
  const std::string file = dir.File("one-shot.ent");
  MakeEntryFile(file, IdRange(1, 50));
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    PositionBlock block;
    std::memset(&block, 0, sizeof block);
    std::vector<unsigned char> data(READ_DATA_LENGTH);
    // Two reads, as a one-shot find and its step make: given back.
    if (LKUP_Open(file.c_str(), &block) != 0 || Find(&block, 7, &data) != LOOKUP_MATCH ||
        Find(&block, 8, &data) != LOOKUP_MATCH)
      _exit(2);
    if (Threads() != 1) _exit(3);
    if (Find(&block, 9, &data) != LOOKUP_MATCH) _exit(2);
    if (Threads() != 2) _exit(4);  // the third read kept, the reaper runs
    if (LKUP_Close(&block) != 0 || LKUP_Stop() != 0) _exit(2);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(WEXITSTATUS(status), 3) << "a one-shot lookup started a thread";
  EXPECT_NE(WEXITSTATUS(status), 4) << "reads past the first were not kept";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace reliability
