// sync_test.cc - how many times an insert flushes the file, counted by
// this program's own fdatasync, fsync and pwrite (the engine's libraries
// call these first, ahead of the C library's): a commit of its own flushes
// its data; a verify-mode (-3) block, or RECMGR_SYNC=full, flushes the meta
// page as well, or the insert would not survive a power loss.  LMDB writes
// a meta page that must be durable through a descriptor opened O_DSYNC: such
// a write counts as a flush.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "test_util.h"

namespace {

std::atomic<int> flushes{0};

template <typename Fn>
Fn Real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fdatasync(int fd) {
  static const auto real = Real<int (*)(int)>("fdatasync");
  ++flushes;
  return real(fd);
}

extern "C" int fsync(int fd) {
  static const auto real = Real<int (*)(int)>("fsync");
  ++flushes;
  return real(fd);
}

extern "C" ssize_t pwrite(int fd, const void* bytes, size_t length, off_t at) {
  static const auto real = Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1 && (flags & O_DSYNC)) ++flushes;
  return real(fd, bytes, length, at);
}

namespace {

using namespace recmgr_test;

struct SyncCase {
  const char* name;
  int8_t open_mode;
  const char* recmgr_sync;  // RECMGR_SYNC while the file is opened
  int flushes;              // per insert
};

TEST(SyncTest, EachInsertFlushesAsItsModeAsks) {
  const SyncCase cases[] = {
      {"normal", RM_OPEN_NORMAL, "", 1},
      {"verify", RM_OPEN_VERIFY, "", 2},
      {"normal, full sync", RM_OPEN_NORMAL, "full", 2},
      {"verify, full sync", RM_OPEN_VERIFY, "full", 2},
  };
  ScratchDir dir;
  int n = 0;
  for (const SyncCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.File("sync" + std::to_string(++n) + ".dat");
    ASSERT_EQ(Create(file, EntryFileBlock()), 0);
    setenv("RECMGR_SYNC", c.recmgr_sync, 1);
    unsigned char pb[RM_POSITION_BLOCK_SIZE];
    ASSERT_EQ(Open(file, pb, c.open_mode), 0);
    unsetenv("RECMGR_SYNC");
    for (const char* text : {"a", "b", "c"}) {
      const int before = flushes.load();
      ASSERT_EQ(Insert(pb, Record(215, text).data(), 215), 0);
      EXPECT_EQ(flushes.load() - before, c.flushes) << text;
    }
    ASSERT_EQ(Close(pb), 0);
  }
}

}  // namespace
