// LMDB's page writes on Windows (recmgr/src/lmdb/windows/lmdb_writes.h):
// the same file, count, status, file pointer and error as WriteFile with
// the same OVERLAPPED, but no completion queued for them.
#include "lmdb/windows/lmdb_writes.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

class LmdbWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof dir, dir), 0u);
    base_ = std::string(dir) + "recmgr_lmdb_writes_" + std::to_string(GetCurrentProcessId());
  }
  void TearDown() override {
    for (const char* suffix : {".ours", ".theirs", ".ro"}) DeleteFileA((base_ + suffix).c_str());
  }
  HANDLE Create(const char* suffix, DWORD access = GENERIC_READ | GENERIC_WRITE,
                DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileA((base_ + suffix).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_ALWAYS, flags, nullptr);
  }
  static std::string Contents(HANDLE h) {
    std::string all(64 * 1024, '\0');
    OVERLAPPED at = {};
    DWORD got = 0;
    if (!ReadFile(h, &all[0], DWORD(all.size()), &got, &at) &&
        !(GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(h, &at, &got, TRUE)))
      got = 0;
    all.resize(got);
    return all;
  }
  static LONGLONG Pointer(HANDLE h) {
    LARGE_INTEGER zero = {}, now = {};
    SetFilePointerEx(h, zero, &now, FILE_CURRENT);
    return now.QuadPart;
  }
  std::string base_;
};

TEST_F(LmdbWrites, LeaveWhatWriteFileLeaves) {
  HANDLE ours = Create(".ours"), theirs = Create(".theirs");
  ASSERT_NE(ours, INVALID_HANDLE_VALUE);
  ASSERT_NE(theirs, INVALID_HANDLE_VALUE);
  // A page past the end (the gap reads as zeros), then a part of a page
  // over it, as a commit writes its pages and then its meta page.
  const std::string page(4096, 'p'), meta(68, 'm');
  struct Write {
    const std::string* data;
    DWORD offset;
  } writes[] = {{&page, 12288}, {&meta, 12300}, {&page, 0}};
  for (const Write& w : writes) {
    OVERLAPPED a = {}, b = {};
    a.Offset = b.Offset = w.offset;
    DWORD wrote_a = 7, wrote_b = 7;
    ASSERT_TRUE(RecmgrLmdbWriteFile(ours, w.data->data(), DWORD(w.data->size()), &wrote_a, &a));
    ASSERT_TRUE(WriteFile(theirs, w.data->data(), DWORD(w.data->size()), &wrote_b, &b));
    EXPECT_EQ(wrote_a, wrote_b);
    EXPECT_EQ(wrote_a, w.data->size());
    EXPECT_EQ(a.Internal, b.Internal);
    EXPECT_EQ(a.InternalHigh, b.InternalHigh);
    EXPECT_EQ(Pointer(ours), Pointer(theirs));
  }
  // No count asked for, as LMDB's page writes ask for none.
  OVERLAPPED at = {};
  at.Offset = 4096;
  EXPECT_TRUE(RecmgrLmdbWriteFile(ours, page.data(), DWORD(page.size()), nullptr, &at));
  EXPECT_TRUE(WriteFile(theirs, page.data(), DWORD(page.size()), nullptr, &at));
  const std::string a = Contents(ours), b = Contents(theirs);
  EXPECT_EQ(a.size(), 16384u);
  EXPECT_TRUE(a == b) << "the files differ";
  CloseHandle(ours);
  CloseHandle(theirs);
}

TEST_F(LmdbWrites, FailAsWriteFileFails) {
  HANDLE made = Create(".ro");
  ASSERT_NE(made, INVALID_HANDLE_VALUE);
  CloseHandle(made);
  HANDLE ro = Create(".ro", GENERIC_READ);
  ASSERT_NE(ro, INVALID_HANDLE_VALUE);
  const char data[16] = "not to be kept";
  OVERLAPPED a = {}, b = {};
  DWORD wrote_a = 7, wrote_b = 7;
  SetLastError(0);
  EXPECT_FALSE(WriteFile(ro, data, sizeof data, &wrote_b, &b));
  const DWORD theirs = GetLastError();
  SetLastError(0);
  EXPECT_FALSE(RecmgrLmdbWriteFile(ro, data, sizeof data, &wrote_a, &a));
  EXPECT_EQ(GetLastError(), theirs);
  EXPECT_NE(theirs, 0u);
  EXPECT_EQ(wrote_a, 0u);
  EXPECT_EQ(Contents(ro).size(), 0u);
  CloseHandle(ro);
}

// The point of it: WriteFile names each OVERLAPPED as a completion to
// queue (under Wine a request to its server every time); these writes
// queue none.  Only a handle opened for overlapped I/O can have a port
// to show it (LMDB's, synchronous, can have none), so the writes here
// are on one.  With an event to set, the write is WriteFile's.
TEST_F(LmdbWrites, QueueNoCompletion) {
  HANDLE h = Create(".ours", GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE port = CreateIoCompletionPort(h, nullptr, 42, 1);
  ASSERT_NE(port, nullptr);
  const char data[8] = "1234567";
  auto queued = [&] {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* which = nullptr;
    return GetQueuedCompletionStatus(port, &bytes, &key, &which, 0) != 0;
  };
  OVERLAPPED at = {};
  DWORD wrote = 0;
  if (!WriteFile(h, data, sizeof data, nullptr, &at)) {
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    ASSERT_TRUE(GetOverlappedResult(h, &at, &wrote, TRUE));
  }
  EXPECT_TRUE(queued()) << "WriteFile queues a completion here";
  EXPECT_FALSE(queued());
  at = OVERLAPPED{};
  at.Offset = 8;
  ASSERT_TRUE(RecmgrLmdbWriteFile(h, data, sizeof data, &wrote, &at));
  EXPECT_EQ(wrote, sizeof data);
  EXPECT_FALSE(queued()) << "a page write of LMDB's queued a completion";
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  at = OVERLAPPED{};
  at.Offset = 16;
  at.hEvent = event;
  if (!RecmgrLmdbWriteFile(h, data, sizeof data, nullptr, &at)) {
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    ASSERT_TRUE(GetOverlappedResult(h, &at, &wrote, TRUE));
  }
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(queued()) << "with an event, the write is WriteFile's";
  EXPECT_EQ(Contents(h), std::string(data, sizeof data) + std::string(data, sizeof data) +
                             std::string(data, sizeof data));
  CloseHandle(event);
  CloseHandle(port);
  CloseHandle(h);
}

}  // namespace
