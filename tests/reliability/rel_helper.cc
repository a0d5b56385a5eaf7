// The child side of the reliability tests.  It reports on descriptor 3,
// written one report at a time, so that what the parent has read is exactly
// what the child had been told before it died.
//
//   rel_helper insert FILE FIRST COUNT [MAX_FAILURES]
//       opens FILE, inserts the entries FIRST..FIRST+COUNT-1 and reports
//       each status (binary Report); stops after MAX_FAILURES (default 1)
//       failed inserts, then closes and stops.
//   rel_helper bulk FILE FIRST COUNT BATCH [MAX_FAILURES]
//       the same, BATCH inserts per transaction, reporting each begin and
//       end; the inserts of a batch are stored when its end reports 0.
//   Both wait up to a minute for another writer (kWriterWait), not 5 s:
//   writers that take turns may each wait long on a busy machine.
//   rel_helper hold FILE FIRST COUNT SECONDS
//       inserts FIRST..FIRST+COUNT-1 in one transaction, reports
//       kReportBegin, waits a second and ends it (kReportEnd); then begins
//       another, inserts one more entry, reports kReportBegin again and
//       holds that transaction open for SECONDS before aborting it.
//   rel_helper read FILE SECONDS
//       opens FILE, looks up entry 1 (reporting the lookup's result under
//       id 1), keeps the file open for SECONDS, then closes and stops.
//   rel_helper create FILE
//       creates FILE as an entry file and reports the status.
//   rel_helper probe FILE
//       opens FILE and reads every key to its end, inserts one entry and
//       checks the file, reporting each status as a text line.
// Options before the command:
//   --file-size-limit=BYTES  a file-size limit (RLIMIT_FSIZE), SIGXFSZ
//                            ignored, so that writes past it fail as on a
//                            full disk
//   --map-cap-until-open=BYTES  insert: the map is capped (RECMGR_MAP_SIZE)
//                            for the open only, so that the first insert
//                            grows it; entry 1 is looked up after the
//                            inserts (kReportLookup)
//   --as-nobody              when root, become uid and gid 65534 first
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "entry_records.h"
#include "kept_reads_count.h"
#include "lkup.h"
#include "recmgr.h"

using namespace reliability;

namespace {

constexpr int kReportFd = 3;

void Send(uint32_t id, int32_t status) {
  const Report report = {id, status};
  // A report is smaller than PIPE_BUF, so it arrives whole or not at all.
  if (write(kReportFd, &report, sizeof report) != sizeof report) _exit(2);
}

void SendLine(const std::string& line) {
  const std::string text = line + "\n";
  if (write(kReportFd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(2);
}

constexpr int32_t kWriterWait = 60000;  // milliseconds

// --map-cap-until-open: the map is capped for the open only, so that the
// first insert grows it.
bool uncap_after_open = false;

int Insert(const char* file, uint32_t first, uint32_t count, int max_failures) {
  recmgr_set_lock_wait(kWriterWait);
  PositionBlock block;
  std::memset(&block, 0, sizeof block);
  const int32_t open_status = LKUP_Open(file, &block);
  Send(kReportOpen, open_status);
  if (uncap_after_open) unsetenv("RECMGR_MAP_SIZE");
  if (open_status == 0) {
    int failures = 0;
    for (uint32_t id = first; id < first + count && id <= kMaxEntryId; ++id) {
      const std::vector<unsigned char> record = MakeEntry(id);
      const int32_t status =
          LKUP_Insert(&block, record.data(), static_cast<uint32_t>(record.size()));
      Send(id, status);
      if (status != 0 && ++failures >= max_failures) break;
    }
    if (uncap_after_open) {
      // A read after the inserts, of a map grown or lost.
      QuietStdout quiet;
      std::vector<unsigned char> data(READ_DATA_LENGTH);
      Send(kReportLookup,
           LKUP_Find3_first(&block, EntryText(1).c_str(), EntryKind(1).c_str(), data.data()));
    }
    Send(kReportClose, LKUP_Close(&block));
  }
  Send(kReportStop, LKUP_Stop());
  return 0;
}

int Bulk(const char* file, uint32_t first, uint32_t count, uint32_t batch, int max_failures) {
  recmgr_set_lock_wait(kWriterWait);
  PositionBlock block;
  std::memset(&block, 0, sizeof block);
  const int32_t open_status = LKUP_Open(file, &block);
  Send(kReportOpen, open_status);
  if (open_status == 0) {
    int failures = 0;
    uint32_t length = 0;
    for (uint32_t id = first; id < first + count && id <= kMaxEntryId && failures < max_failures;) {
      const int16_t begin =
          BTRCALL(RM_OP_BEGIN_TRANSACTION, &block, nullptr, &length, nullptr, 0, 0);
      Send(kReportBegin, begin);
      if (begin != 0) {
        ++failures;
        continue;
      }
      bool failed = false;
      for (uint32_t n = 0; n < batch && id < first + count && id <= kMaxEntryId; ++n, ++id) {
        const std::vector<unsigned char> record = MakeEntry(id);
        const int32_t status =
            LKUP_Insert(&block, record.data(), static_cast<uint32_t>(record.size()));
        Send(id, status);
        if (status != 0) {
          failed = true;
          break;
        }
      }
      const uint16_t op = failed ? RM_OP_ABORT_TRANSACTION : RM_OP_END_TRANSACTION;
      const int16_t end = BTRCALL(op, &block, nullptr, &length, nullptr, 0, 0);
      Send(kReportEnd, failed ? -1 : end);
      if (failed || end != 0) ++failures;
    }
    Send(kReportClose, LKUP_Close(&block));
  }
  Send(kReportStop, LKUP_Stop());
  return 0;
}

int Hold(const char* file, uint32_t first, uint32_t count, unsigned seconds) {
  PositionBlock block;
  std::memset(&block, 0, sizeof block);
  const int32_t open_status = LKUP_Open(file, &block);
  Send(kReportOpen, open_status);
  if (open_status != 0) return 0;
  uint32_t length = 0;
  int16_t status = BTRCALL(RM_OP_BEGIN_TRANSACTION, &block, nullptr, &length, nullptr, 0, 0);
  for (uint32_t id = first; status == 0 && id < first + count; ++id) {
    const std::vector<unsigned char> record = MakeEntry(id);
    status = static_cast<int16_t>(
        LKUP_Insert(&block, record.data(), static_cast<uint32_t>(record.size())));
  }
  Send(kReportBegin, status);
  sleep(1);
  if (status == 0) status = BTRCALL(RM_OP_END_TRANSACTION, &block, nullptr, &length, nullptr, 0, 0);
  Send(kReportEnd, status);
  if (status == 0)
    status = BTRCALL(RM_OP_BEGIN_TRANSACTION, &block, nullptr, &length, nullptr, 0, 0);
  if (status == 0) {
    const std::vector<unsigned char> record = MakeEntry(first + count);
    status = static_cast<int16_t>(
        LKUP_Insert(&block, record.data(), static_cast<uint32_t>(record.size())));
  }
  Send(kReportBegin, status);
  sleep(seconds);
  BTRCALL(RM_OP_ABORT_TRANSACTION, &block, nullptr, &length, nullptr, 0, 0);
  LKUP_Close(&block);
  LKUP_Stop();
  return 0;
}

int Read(const char* file, unsigned seconds) {
  PositionBlock block;
  std::memset(&block, 0, sizeof block);
  const int32_t open_status = LKUP_Open(file, &block);
  Send(kReportOpen, open_status);
  if (open_status != 0) return 0;
  std::vector<unsigned char> data(READ_DATA_LENGTH);
  {
    QuietStdout quiet;
    // A process's first reads are given back; the one after them is kept.
    int32_t found = PassTheReadsNotKept(&block) ? LOOKUP_MATCH : LOOKUP_FAILURE;
    if (found == LOOKUP_MATCH)
      found = LKUP_Find3_first(&block, EntryText(1).c_str(), EntryKind(1).c_str(), data.data());
    Send(1, found);
  }
  sleep(seconds);
  Send(kReportClose, LKUP_Close(&block));
  Send(kReportStop, LKUP_Stop());
  return 0;
}

int Create(const char* file) {
  Send(kReportCreate, LKUP_Create(file));
  return 0;
}

int Probe(const char* file) {
  PositionBlock block;
  std::memset(&block, 0, sizeof block);
  const int32_t open_status = LKUP_Open(file, &block);
  SendLine("open " + std::to_string(open_status));
  if (open_status == 0) {
    for (int key = 0; key < 3; ++key) {
      std::map<uint32_t, int> counts;
      int damaged = 0;
      const int status = ScanKey(&block, key, &counts, &damaged);
      int records = 0;
      for (const auto& entry : counts) records += entry.second;
      SendLine("scan" + std::to_string(key) + " " + std::to_string(status) + " " +
               std::to_string(records) + " " + std::to_string(damaged));
    }
    const std::vector<unsigned char> record = MakeEntry(kMaxEntryId);
    SendLine("insert " + std::to_string(LKUP_Insert(&block, record.data(),
                                                    static_cast<uint32_t>(record.size()))));
    SendLine("close " + std::to_string(LKUP_Close(&block)));
  }
  SendLine("stop " + std::to_string(LKUP_Stop()));
  char report[512];
  SendLine("check " + std::to_string(recmgr_check_file(file, report, sizeof report)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  while (argc > 1 && std::strncmp(argv[1], "--", 2) == 0) {
    if (std::strncmp(argv[1], "--file-size-limit=", 18) == 0) {
      const rlim_t bytes = std::strtoull(argv[1] + 18, nullptr, 10);
      const rlimit limit = {bytes, bytes};
      signal(SIGXFSZ, SIG_IGN);
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 65;
    } else if (std::strncmp(argv[1], "--map-cap-until-open=", 21) == 0) {
      setenv("RECMGR_MAP_SIZE", argv[1] + 21, 1);
      uncap_after_open = true;
    } else if (std::strcmp(argv[1], "--as-nobody") == 0) {
      if (geteuid() == 0 &&
          (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
        return 65;
    } else {
      break;
    }
    ++argv;
    --argc;
  }
  if (argc >= 5 && std::strcmp(argv[1], "insert") == 0)
    return Insert(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)),
                  static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)),
                  argc >= 6 ? std::atoi(argv[5]) : 1);
  if (argc >= 6 && std::strcmp(argv[1], "bulk") == 0)
    return Bulk(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)),
                static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)),
                static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10)),
                argc >= 7 ? std::atoi(argv[6]) : 1);
  if (argc == 6 && std::strcmp(argv[1], "hold") == 0)
    return Hold(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)),
                static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)),
                static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)));
  if (argc == 4 && std::strcmp(argv[1], "read") == 0)
    return Read(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
  if (argc == 3 && std::strcmp(argv[1], "create") == 0) return Create(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "probe") == 0) return Probe(argv[2]);
  std::fprintf(stderr, "usage: rel_helper insert|bulk|hold|read|create|probe FILE ...\n");
  return 64;
}
