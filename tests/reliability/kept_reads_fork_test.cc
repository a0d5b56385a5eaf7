// Fork after reads that keep their transactions (doc/storage.md,
// "Sharing"): the child leaves its parent's kept snapshots alone, can use
// none of its parent's blocks, and the reads it keeps itself are let go
// when it goes idle, as any process's.  Not under ThreadSanitizer, which
// stops a child of a threaded process that starts a thread.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "entry_records.h"
#include "file_checks.h"
#include "kept_reads_count.h"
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

// A small file of /proc read into buf without the allocator (the caller
// may be about to fork); "" when it cannot be read.
const char* ReadProc(const char* path, char* buf, size_t size) {
  buf[0] = '\0';
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return buf;
  const ssize_t n = read(fd, buf, size - 1);
  close(fd);
  buf[n > 0 ? n : 0] = '\0';
  return buf;
}

// Whether this process has exactly one thread besides the caller and that
// thread sleeps in a futex wait (its wait for the next tick), read from
// /proc without the allocator.  Where /proc gives no system call, its
// sleeping state alone.
bool OneOtherThreadWaits() {
  const int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const long self = syscall(SYS_gettid);
  long other = 0;
  int others = 0;
  alignas(8) char entries[4096];
  long n;
  while ((n = syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0)
    for (long at = 0; at < n;) {
      // struct linux_dirent64: inode 8, offset 8, record length 2, type 1, name.
      unsigned short length;
      std::memcpy(&length, entries + at + 16, sizeof length);
      const char* name = entries + at + 19;
      if (name[0] != '.' && std::atol(name) != self) {
        other = std::atol(name);
        ++others;
      }
      at += length;
    }
  close(dir);
  if (others != 1) return false;
  char path[64], text[512];
  std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", other);
  const char* state = std::strrchr(ReadProc(path, text, sizeof text), ')');
  if (state == nullptr || std::strncmp(state, ") S", 3) != 0) return false;
  std::snprintf(path, sizeof path, "/proc/self/task/%ld/syscall", other);
  ReadProc(path, text, sizeof text);
  return text[0] == '\0' || std::atol(text) == SYS_futex;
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
  ASSERT_TRUE(PassTheReadsNotKept(&block));
  ASSERT_EQ(Find(&block, 7, &data), LOOKUP_MATCH);
  // The reaper that read started is past its start-up before the fork, in
  // its wait for the next tick, and far from its end: a fork while a thread
  // starts or ends can leave the child an allocator lock nobody releases
  // (AddressSanitizer's has no fork handlers).  Each round reads again, so
  // that the reaper, which ends once it has no kept read left, has one for
  // two ticks more; it is seen waiting twice, 20 ms apart, with this thread
  // out of its calls in between: a thread held up by a lock a call held
  // would be running again by then.
  int waiting = 0;
  for (int round = 0; round < 3000 && waiting < 2; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(Find(&block, 7, &data), LOOKUP_MATCH);
    waiting = OneOtherThreadWaits() ? waiting + 1 : 0;
  }
  ASSERT_EQ(waiting, 2) << "the reaper was not seen waiting for its tick within a minute";

  int report[2], done[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(done), 0);
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    close(done[1]);
    // The parent's block is not the child's; a block of its own reads,
    // keeps its transaction, and then goes idle for longer than the bound.
    char answer[2] = {Find(&block, 7, &data) == LOOKUP_FAILURE ? '1' : '0', '0'};
    PositionBlock own;
    std::memset(&own, 0, sizeof own);
    if (LKUP_Open(file.c_str(), &own) == 0 && PassTheReadsNotKept(&own) &&
        Find(&own, 8, &data) == LOOKUP_MATCH)
      answer[1] = '1';
    if (write(report[1], answer, 2) != 2) _exit(3);
    // Open until the parent has measured (or has gone), two minutes at most.
    pollfd until_done = {done[0], POLLIN, 0};
    poll(&until_done, 1, 120000);
    LKUP_Close(&own);
    LKUP_Stop();
    _exit(0);
  }
  close(report[1]);
  close(done[0]);
  char answer[2] = {};
  ASSERT_EQ(read(report[0], answer, 2), 2);
  close(report[0]);
  EXPECT_EQ(answer[0], '1') << "the child used its parent's block";
  EXPECT_EQ(answer[1], '1') << "the child's own block did not read";
  // The child is idle now, its block open; once past the bound (half a
  // second) its snapshot is let go.  Measured after 2.5 s, and again until
  // 30 s have passed, as a busy machine may run the child's reaper late.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  long long beside_child = 0;
  uint32_t next = 2000;
  for (;;) {
    beside_child = GrowthOfInserts(&writing, file, next, 200);
    next += 200;
    if (beside_child <= 2 * alone + 256 * 1024 || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_LE(beside_child, 2 * alone + 256 * 1024)
      << "alone: " << alone << " bytes, beside the idle child: " << beside_child;
  close(done[1]);
  // The parent's block reads on, and sees what was written meanwhile.
  EXPECT_EQ(Find(&block, 7, &data), LOOKUP_MATCH);
  EXPECT_EQ(Find(&block, 2100, &data), LOOKUP_MATCH);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(LKUP_Close(&writing), 0);
  EXPECT_EQ(LKUP_Close(&block), 0);
  EXPECT_EQ(LKUP_Stop(), 0);
  EXPECT_EQ(ExpectExactly(ReadBack(file), [&] {
              std::vector<uint32_t> all = IdRange(1, 50), more = IdRange(1000, 200),
                                    last = IdRange(2000, next - 2000);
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

// A short-lived process's lookups (a find and the steps past it) start no
// reaper thread; a process that goes on calling keeps its reads, with the
// reaper.  In a child of fork, which starts with no kept reads and one
// thread.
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
    // A find, its steps, and the rest of the reads not kept: given back.
    if (LKUP_Open(file.c_str(), &block) != 0 || Find(&block, 7, &data) != LOOKUP_MATCH ||
        Find(&block, 8, &data) != LOOKUP_MATCH || Find(&block, 9, &data) != LOOKUP_MATCH)
      _exit(2);
    for (unsigned i = 3; i < ReadsNotKept(); ++i)
      if (Find(&block, 7, &data) != LOOKUP_MATCH) _exit(2);
    if (Threads() != 1) _exit(3);
    if (Find(&block, 9, &data) != LOOKUP_MATCH) _exit(2);
    if (Threads() != 2) _exit(4);  // the read after them kept, the reaper runs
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
