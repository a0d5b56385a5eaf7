// The floor under the single-insert row: what the system calls of a
// commit cost on each system, without LMDB or recmgr.  Rows, each
// iteration:
//   floor_write_flush  one 4 KiB page written at its offset, the file
//                      flushed: the least a durable commit costs;
//   floor_commit_io    the writes of a single insert's commit into a file
//                      of 50,000 entries: 12 pages at offsets spread over
//                      the file, the flush, then the meta page's 68 bytes;
//   floor_lock_unlock  one byte far past the data locked and unlocked, as
//                      recmgr's gate and mark are (a commit takes two such
//                      pairs; LMDB's writer mutex is a third on Windows).
// On Linux pwrite, fdatasync and OFD locks (as LMDB's commit and recmgr);
// on Windows positioned WriteFile, FlushFileBuffers and LockFileEx (as
// LMDB's Windows build and recmgr's; under Wine the flush is an fsync and
// each lock and unlock a request to the Wine server).  Prints one line a
// row, as lookup_rows does:
//   ROW NANOSECONDS-PER-ITERATION
//
//   floor_rows FILE [ITERATIONS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

constexpr size_t kPage = 4096;
// A file of 16 MiB, about the size of the benchmark's.
constexpr int kPages = 4096;
constexpr int kCommitPages = 12;
constexpr long long kMetaOffset = 4120;
constexpr size_t kMetaLength = 68;

#ifdef _WIN32
using Handle = HANDLE;
Handle Open(const char* name) {
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}
bool WriteAt(Handle h, const char* data, long long offset, size_t length = kPage) {
  LARGE_INTEGER at;
  at.QuadPart = offset;
  DWORD written = 0;
  return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
         WriteFile(h, data, DWORD(length), &written, nullptr) && written == length;
}
bool Flush(Handle h) { return FlushFileBuffers(h) != 0; }
bool LockUnlock(Handle h) {
  OVERLAPPED at = {};
  at.Offset = 0xFFFFFFFEu;
  at.OffsetHigh = 0x7FFFFFFFu;
  return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) &&
         UnlockFileEx(h, 0, 1, 0, &at);
}
void Close(Handle h) { CloseHandle(h); }
#else
using Handle = int;
Handle Open(const char* name) { return open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }
bool WriteAt(Handle fd, const char* data, long long offset, size_t length = kPage) {
  return pwrite(fd, data, length, off_t(offset)) == ssize_t(length);
}
bool Flush(Handle fd) { return fdatasync(fd) == 0; }
bool LockByte(Handle fd, short type) {
  struct flock l = {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = std::numeric_limits<off_t>::max() - 1;
  l.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &l) == 0;
}
bool LockUnlock(Handle fd) { return LockByte(fd, F_WRLCK) && LockByte(fd, F_UNLCK); }
void Close(Handle fd) { close(fd); }
#endif

template <typename F>
double NsPerIteration(int iterations, F f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i)
    if (!f(i)) return -1;
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
             .count() /
         iterations;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 200;
  if (iterations <= 0) return 2;
  const Handle h = Open(argv[1]);
#ifdef _WIN32
  if (h == nullptr) return 1;
#else
  if (h < 0) return 1;
#endif
  static char page[kPage];
  // The pages exist and are on disk before the timing: each iteration
  // rewrites some of them, as a commit writes pages of its file again.
  for (int i = 0; i < kPages; ++i)
    if (!WriteAt(h, page, (long long)i * kPage)) return 1;
  if (!Flush(h)) return 1;
  const double one = NsPerIteration(iterations, [&](int i) {
    std::memset(page, i & 0xFF, 16);
    return WriteAt(h, page, (long long)(i % kPages) * kPage) && Flush(h);
  });
  unsigned spread = 1;
  const double commit = NsPerIteration(iterations, [&](int i) {
    std::memset(page, i & 0xFF, 16);
    for (int p = 0; p < kCommitPages; ++p) {
      spread = spread * 1103515245u + 12345u;
      if (!WriteAt(h, page, (long long)(2 + (spread >> 8) % (kPages - 2)) * kPage)) return false;
    }
    return Flush(h) && WriteAt(h, page, kMetaOffset, kMetaLength);
  });
  const double lock = NsPerIteration(iterations * 10, [&](int) { return LockUnlock(h); });
  Close(h);
  if (one < 0 || commit < 0 || lock < 0) return 1;
  std::printf("floor_write_flush %.0f\nfloor_commit_io %.0f\nfloor_lock_unlock %.0f\n", one,
              commit, lock);
  return 0;
}
