// recmgr for Windows across processes, under Wine: the commands that
// windows/processes_under_wine.sh runs, several at once and one killed.
// It is linked with recmgr itself (what w3btrv7.dll is made of), so that
// it can also run the consistency check.
//
//   create FILE          a new entry file (the library's creation block)
//   insert FILE N TAG [MS [STOP]]
//                        N inserts, each its own commit, of "TAG-i",
//                        MS milliseconds apart; prints TAG-i once the
//                        insert returned 0.  With STOP: fewer, once a file
//                        named STOP exists
//   verify FILE ACKED... every text of each ACKED file (lines TAG-i) is in
//                        FILE, the records are as many as the index
//                        entries, and recmgr_check_file finds nothing
//   read FILE N          N walks of FILE's key 0 beside a writer: each is
//                        whole (no status but 0 and the end), never fewer
//                        records than the walk before
//   transaction FILE N TAG [LOG_LIMIT]
//                        N inserts of "TAG-i" in one transaction, which
//                        outgrows the map of a new file; prints how many
//                        returned 0, the status that ended the
//                        transaction, and the file's size.  LOG_LIMIT
//                        bytes: the most a transaction's inserts may take
//                        to be done again in a larger map
//   load FILE EXPORT     a new FILE with the records of EXPORT (the export
//                        format: length, comma, bytes, CR LF; perhaps a
//                        Ctrl-Z at the end) inserted in their order, in
//                        one transaction; prints how many
//   dump FILE OUT        FILE's records along key 0 (recmgr_dump_file) to
//                        OUT in the export format
//   open FILE            prints the open's status
//   hold FILE STOP [alone] opens FILE through recmgr (with "alone": as a
//                        program that shares it with nobody, CreateFile
//                        with no sharing), prints "held", waits until a
//                        file named STOP exists (at most 2 minutes: then
//                        fails), closes it
//   table_held FILE      holds FILE's lock table as a user that is ending
//                        does (LMDB's lock on its first byte, after every
//                        handle of the table's mutexes is gone), opens FILE
//                        on another thread meanwhile, lets go once that
//                        open has returned or half a second has passed,
//                        and prints the open's status (with "before the
//                        table was let go" when it returned first)
//   grow_abort FILE N STOP
//                        N inserts in one transaction, which grows the
//                        file's map (and on Windows the file) many times
//                        over, then an abort; prints "grown SIZE" (the
//                        file's bytes), keeps the file open (its map as
//                        large) until a file named STOP exists (at most 2
//                        minutes: then fails)
//   insert_when FILE GO  opens FILE (its map as large as the file then),
//                        prints "opened", waits until a file named GO
//                        exists (at most 2 minutes: then fails), inserts
//                        "w-1" and prints the insert's status
//   create FILE [WAIT_MS] as above, waiting at most WAIT_MS for a file in
//                        use (recmgr_set_lock_wait)
//   readonly FILE        opens the (read-only) file and inserts: prints
//                        the two statuses
//   keep STOP            prints "keeping", then waits until a file named
//                        STOP exists (at most 30 minutes: then fails): a
//                        program of the Wine server's all along
//   threads FILE         reads FILE (a record at least) a call at a time
//                        until recmgr has started a thread of its own (the
//                        reaper of kept reads), and prints how many of the
//                        process's threads there are and how many of them
//                        have begun to run, right after that call (each
//                        thread's start made a second slower): a thread
//                        not yet begun when its process ends kills the
//                        process under Wine
// The script's signs (STOP) are files, so that a busy machine's delays
// change nothing that is tested.
// A FILE of the form hex:BYTES is those bytes (a name in the ANSI code
// page, whatever the locale does to the command line).
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "entry_creation_block.h"
#include "lmdb/kept_reads.h"
#include "lmdb/replay_log.h"
#include "recmgr.h"

namespace {

struct Block {
  unsigned char pb[RM_POSITION_BLOCK_SIZE] = {};
};

int16_t Open(const char* name, Block* b) {
  char scratch[64];
  uint32_t length = sizeof scratch;
  std::vector<char> key(name, name + std::strlen(name) + 1);
  return BTRCALL(RM_OP_OPEN, b->pb, scratch, &length, key.data(), uint8_t(key.size()), 0);
}

int16_t Insert(Block* b, const std::string& text) {
  std::vector<char> record(ENTRY_FIXED_LENGTH, '\0');
  std::memcpy(record.data(), text.data(), text.size());
  record[ENTRY_KIND_OFFSET] = 'N';
  std::memcpy(record.data() + ENTRY_KIND_OFFSET + 1, "0000000000", 10);
  uint32_t length = uint32_t(record.size());
  char key[256];
  return BTRCALL(RM_OP_INSERT, b->pb, record.data(), &length, key, 255, 0);
}

int16_t Transaction(uint16_t op) {
  uint32_t length = 0;
  char key[1] = {0};
  return BTRCALL(op, nullptr, nullptr, &length, key, 0, 0);
}

// The next record of an export file: false at its end, or at a record
// that is not whole (*bad then).
bool ReadExportRecord(std::FILE* in, std::string* record, bool* bad) {
  *bad = false;
  unsigned long length = 0;
  int c = std::fgetc(in);
  if (c == EOF || c == 0x1A) return false;
  bool digits = false;
  for (; c >= '0' && c <= '9' && length < 100000; c = std::fgetc(in), digits = true)
    length = length * 10 + unsigned(c - '0');
  record->resize(length);
  if (!digits || c != ',' || std::fread(&(*record)[0], 1, length, in) != length ||
      std::fgetc(in) != '\r' || std::fgetc(in) != '\n') {
    *bad = true;
    return false;
  }
  return true;
}

int WriteExportRecord(void* out, const void* record, uint32_t length) {
  std::FILE* f = static_cast<std::FILE*>(out);
  std::fprintf(f, "%lu,", static_cast<unsigned long>(length));
  return std::fwrite(record, 1, length, f) != length || std::fputs("\r\n", f) < 0;
}

// Every text along key 0; the status that ended the walk.
int16_t Walk(Block* b, std::set<std::string>* texts, size_t* count) {
  static char record[READ_DATA_LENGTH];
  char key[256] = {0};
  uint32_t length = sizeof record;
  int16_t s = BTRCALL(RM_OP_GET_GREATER_OR_EQUAL, b->pb, record, &length, key, 255, 0);
  *count = 0;
  while (s == 0) {
    ++*count;
    if (texts != nullptr) texts->insert(std::string(record, strnlen(record, ENTRY_KEY_LENGTH)));
    length = sizeof record;
    s = BTRCALL(RM_OP_GET_NEXT, b->pb, record, &length, key, 255, 0);
  }
  return s == RM_STATUS_END_OF_FILE ? 0 : s;
}

bool Exists(const char* name) { return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES; }

// The threads that have begun to run: each new thread's first act, before
// its own code, is its attach to the modules of the process, this
// program's TLS callbacks among them.  With slow_thread_starts, each
// attach takes a second first, so that a call that returns before the
// thread it made has begun is seen however fast the machine starts one.
std::atomic<long> threads_begun{1};  // the main thread
std::atomic<bool> slow_thread_starts{false};

void NTAPI CountThreadBegun(PVOID, DWORD reason, PVOID) {
  if (reason != DLL_THREAD_ATTACH) return;
  if (slow_thread_starts.load()) Sleep(1000);
  ++threads_begun;
}

// The threads of this process, as the system lists them: a thread is
// listed from its making, begun or not.
long ThreadsOfProcess() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  long threads = 0;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    threads += entry.th32OwnerProcessID == GetCurrentProcessId();
  CloseHandle(snapshot);
  return threads;
}

}  // namespace

// In the TLS directory's list of callbacks (between mingw's .CRT$XLA and
// .CRT$XLZ), which the loader runs for every thread.
extern "C" {
extern const PIMAGE_TLS_CALLBACK count_thread_begun;
__attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK count_thread_begun =
    CountThreadBegun;
}

namespace {

std::string FileName(const char* arg) {
  if (std::strncmp(arg, "hex:", 4) != 0) return arg;
  std::string bytes;
  for (const char* p = arg + 4; p[0] != '\0' && p[1] != '\0'; p += 2)
    bytes += char(std::strtoul(std::string(p, 2).c_str(), nullptr, 16));
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string command = argv[1];
  const std::string file_name = FileName(argv[2]);
  const char* file = file_name.c_str();
  Block b;
  if (command == "hold" && (argc == 4 || argc == 5)) {
    const bool alone = argc == 5 && std::strcmp(argv[4], "alone") == 0;
    HANDLE h = INVALID_HANDLE_VALUE;
    int16_t s = 0;
    // A process that had the file open a moment ago may not have let go of
    // it yet (its Wine server may be slow to close its handles): tries for
    // up to a minute.
    for (int tries = 0; alone && h == INVALID_HANDLE_VALUE && tries < 600; ++tries) {
      h = CreateFileA(file, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION) Sleep(100);
    }
    if (!alone)
      s = Open(file, &b);
    if (alone ? h == INVALID_HANDLE_VALUE : s != 0) {
      std::printf("hold failed %d %lu\n", s, GetLastError());
      return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    bool stopped = false;
    for (int waited = 0; !(stopped = Exists(argv[3])) && waited < 1200; ++waited) Sleep(100);
    if (alone) {
      CloseHandle(h);
    } else {
      uint32_t length = 0;
      BTRCALL(RM_OP_CLOSE, b.pb, nullptr, &length, nullptr, 0, 0);
    }
    if (!stopped) std::fprintf(stderr, "hold: no %s after 2 minutes\n", argv[3]);
    return stopped ? 0 : 1;
  }
  if (command == "keep" && argc == 3) {
    std::printf("keeping\n");
    std::fflush(stdout);
    bool stopped = false;
    for (int waited = 0; !(stopped = Exists(argv[2])) && waited < 18000; ++waited) Sleep(100);
    return stopped ? 0 : 1;
  }
  if (command == "create") {
    if (argc == 4) recmgr_set_lock_wait(int32_t(std::atol(argv[3])));
    std::vector<uint8_t> spec = lkup_test::EntryCreationBlock();
    uint32_t length = uint32_t(spec.size());
    std::vector<char> key(file, file + std::strlen(file) + 1);
    const int16_t s =
        BTRCALL(RM_OP_CREATE, b.pb, spec.data(), &length, key.data(), uint8_t(key.size()), 0);
    std::printf("create %d\n", s);
    return s == 0 ? 0 : 1;
  }
  if (command == "dump" && argc == 4) {
    std::FILE* out = std::fopen(argv[3], "wb");
    if (out == nullptr) return 1;
    const int16_t dumped = recmgr_dump_file(file, 0, WriteExportRecord, out);
    const bool written = std::fclose(out) == 0;
    std::printf("dump %d\n", dumped);
    return dumped == 0 && written ? 0 : 1;
  }
  if (command == "open") {
    const int16_t opened = Open(file, &b);
    char why[512] = {0};
    if (opened != 0 && recmgr_last_failure(why, sizeof why) > 0) std::fprintf(stderr, "%s\n", why);
    std::printf("open %d\n", opened);
    return 0;
  }
  if (command == "table_held" && argc == 3) {
    const std::string lock_name = file_name + "-lock";
    HANDLE lock = CreateFileA(lock_name.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    OVERLAPPED first_byte = {};
    if (lock == INVALID_HANDLE_VALUE || !LockFileEx(lock, 0, 0, 1, 0, &first_byte)) {
      std::printf("cannot hold %s: %lu\n", lock_name.c_str(), GetLastError());
      return 1;
    }
    std::atomic<bool> returned{false};
    int16_t opened = -1;
    std::thread opener([&] {
      recmgr_set_lock_wait(60000);  // past any wait of this program's
      opened = Open(file, &b);
      returned = true;
    });
    for (int waited = 0; !returned.load() && waited < 50; ++waited) Sleep(10);
    const bool first = returned.load();
    UnlockFileEx(lock, 0, 1, 0, &first_byte);
    CloseHandle(lock);
    opener.join();
    std::printf("open %d%s\n", opened, first ? " before the table was let go" : "");
    return 0;
  }
  if (command == "readonly") {
    const int16_t opened = Open(file, &b);
    std::printf("open %d insert %d\n", opened, opened == 0 ? Insert(&b, "readonly-1") : -1);
    return 0;
  }
  if (command == "load" && argc == 4) {
    std::FILE* in = std::fopen(argv[3], "rb");
    std::vector<uint8_t> spec = lkup_test::EntryCreationBlock();
    uint32_t length = uint32_t(spec.size());
    std::vector<char> key(file, file + std::strlen(file) + 1);
    int16_t s = in == nullptr ? int16_t(-1)
                              : BTRCALL(RM_OP_CREATE, b.pb, spec.data(), &length, key.data(),
                                        uint8_t(key.size()), 0);
    if (s == 0) s = Open(file, &b);
    if (s == 0) s = Transaction(RM_OP_BEGIN_TRANSACTION);
    long loaded = 0;
    std::string record;
    bool bad = false;
    while (s == 0 && ReadExportRecord(in, &record, &bad)) {
      char key_buffer[256];
      length = uint32_t(record.size());
      s = BTRCALL(RM_OP_INSERT, b.pb, &record[0], &length, key_buffer, 255, 0);
      if (s == 0) ++loaded;
    }
    if (s == 0) s = Transaction(bad ? RM_OP_ABORT_TRANSACTION : RM_OP_END_TRANSACTION);
    if (in != nullptr) std::fclose(in);
    std::printf("load %d%s, %ld records\n", s, bad ? " (a record not whole)" : "", loaded);
    return s == 0 && !bad ? 0 : 1;
  }
  int16_t s = Open(file, &b);
  if (s != 0) {
    char why[512] = {0};
    recmgr_last_failure(why, sizeof why);
    std::fprintf(stderr, "open %s: status %d %s\n", file, s, why);
    return 1;
  }
  if (command == "insert" && argc >= 5 && argc <= 7) {
    const long n = std::atol(argv[3]);
    const DWORD pause = argc >= 6 ? DWORD(std::atol(argv[5])) : 0;
    const char* stop = argc == 7 ? argv[6] : nullptr;
    for (long i = 1; i <= n; ++i) {
      if (pause != 0) Sleep(pause);
      if (stop != nullptr && Exists(stop)) break;
      s = Insert(&b, std::string(argv[4]) + "-" + std::to_string(i));
      if (s != 0) {
        std::fprintf(stderr, "insert %ld: status %d\n", i, s);
        return 1;
      }
      std::printf("%s-%ld\n", argv[4], i);
      std::fflush(stdout);
    }
    return 0;
  }
  if (command == "grow_abort" && argc == 5) {
    const long n = std::atol(argv[3]);
    s = Transaction(RM_OP_BEGIN_TRANSACTION);
    for (long i = 1; s == 0 && i <= n; ++i) s = Insert(&b, "g-" + std::to_string(i));
    const int16_t aborted = Transaction(RM_OP_ABORT_TRANSACTION);
    WIN32_FILE_ATTRIBUTE_DATA a;
    const uint64_t size = GetFileAttributesExA(file, GetFileExInfoStandard, &a)
                              ? uint64_t(a.nFileSizeHigh) << 32 | a.nFileSizeLow
                              : 0;
    if (s != 0 || aborted != 0) {
      std::printf("grow_abort: insert %d abort %d\n", s, aborted);
      return 1;
    }
    std::printf("grown %llu\n", static_cast<unsigned long long>(size));
    std::fflush(stdout);
    bool stopped = false;
    for (int waited = 0; !(stopped = Exists(argv[4])) && waited < 1200; ++waited) Sleep(100);
    uint32_t length = 0;
    BTRCALL(RM_OP_CLOSE, b.pb, nullptr, &length, nullptr, 0, 0);
    return stopped ? 0 : 1;
  }
  if (command == "insert_when" && argc == 4) {
    std::printf("opened\n");
    std::fflush(stdout);
    bool go = false;
    for (int waited = 0; !(go = Exists(argv[3])) && waited < 1200; ++waited) Sleep(100);
    if (!go) return 1;
    s = Insert(&b, "w-1");
    std::printf("insert %d\n", s);
    return s == 0 ? 0 : 1;
  }
  if (command == "transaction" && (argc == 5 || argc == 6)) {
    if (argc == 6) recmgr::ReplayLog::SetLimitForTest(size_t(std::atol(argv[5])));
    const long n = std::atol(argv[3]);
    long done = 0;
    s = Transaction(RM_OP_BEGIN_TRANSACTION);
    while (s == 0 && done < n &&
           (s = Insert(&b, std::string(argv[4]) + "-" + std::to_string(done + 1))) == 0)
      ++done;
    char why[512] = {0};
    if (s != 0 && recmgr_last_failure(why, sizeof why) > 0) std::fprintf(stderr, "%s\n", why);
    // After a failed insert the transaction is over; its end says so.
    const int16_t ended = Transaction(RM_OP_END_TRANSACTION);
    uint32_t length = 0;
    BTRCALL(RM_OP_CLOSE, b.pb, nullptr, &length, nullptr, 0, 0);
    WIN32_FILE_ATTRIBUTE_DATA a;
    const uint64_t size = GetFileAttributesExA(file, GetFileExInfoStandard, &a)
                              ? uint64_t(a.nFileSizeHigh) << 32 | a.nFileSizeLow
                              : 0;
    std::printf("inserted %ld status %d end %d size %llu\n", done, s, ended,
                static_cast<unsigned long long>(size));
    return 0;
  }
  if (command == "read" && argc == 4) {
    size_t last = 0;
    for (long i = 0; i < std::atol(argv[3]); ++i) {
      size_t count = 0;
      s = Walk(&b, nullptr, &count);
      if (s != 0 || count < last) {
        std::fprintf(stderr, "walk %ld: status %d, %zu records after %zu\n", i, s, count, last);
        return 1;
      }
      last = count;
    }
    std::printf("read %zu\n", last);
    return 0;
  }
  if (command == "threads" && argc == 3) {
    slow_thread_starts = true;
    const long before = ThreadsOfProcess();
    static char record[READ_DATA_LENGTH];
    char key[256] = {0};
    // The reaper starts once the process's first reads, given back, are
    // past: the threads are counted from the last of them on (a count is
    // slow under Wine).
    const unsigned first = recmgr::KeptReads::kFirstReadsNotKept;
    const unsigned reads = first + 10;
    for (unsigned call = 1; call <= reads; ++call) {
      uint32_t length = sizeof record;
      s = BTRCALL(RM_OP_GET_GREATER_OR_EQUAL, b.pb, record, &length, key, 255, 0);
      const long begun = threads_begun.load();
      const long threads = call >= first ? ThreadsOfProcess() : before;
      if (s != 0) {
        std::fprintf(stderr, "read %u: status %d\n", call, s);
        return 1;
      }
      if (threads > before) {
        std::printf("after read %u: %ld threads, %ld begun\n", call, threads, begun);
        return threads == begun ? 0 : 1;
      }
    }
    std::printf("no thread after %u reads (%ld threads, %ld begun)\n", reads, ThreadsOfProcess(),
                threads_begun.load());
    return 1;
  }
  if (command == "verify") {
    std::set<std::string> texts;
    size_t count = 0;
    s = Walk(&b, &texts, &count);
    int failures = s != 0;
    for (int i = 3; i < argc; ++i) {
      std::FILE* acked = std::fopen(argv[i], "rb");
      char line[256];
      while (acked != nullptr && std::fgets(line, sizeof line, acked)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (!text.empty() && texts.count(text) == 0 && ++failures <= 5)
          std::fprintf(stderr, "acknowledged but missing: %s\n", text.c_str());
      }
      if (acked != nullptr) std::fclose(acked);
    }
    uint32_t length = 0;
    BTRCALL(RM_OP_CLOSE, b.pb, nullptr, &length, nullptr, 0, 0);
    char report[512] = {0};
    const int16_t check = recmgr_check_file(file, report, sizeof report);
    if (check != 0) {
      std::fprintf(stderr, "check: status %d: %s\n", check, report);
      ++failures;
    }
    std::printf("verify %zu records, %d failures\n", count, failures);
    return failures == 0 ? 0 : 1;
  }
  return 2;
}
