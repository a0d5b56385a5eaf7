// process_helper.cc - the other process of recmgr's process tests, started
// through child_process.h.  It reports on descriptor 3 (one Report at a
// time, so that what the parent has read is what the child had been told)
// and takes commands on its standard input.
//
//   recmgr_process_helper insert FILE FIRST COUNT
//       opens FILE (reporting kReportOpen) and inserts the records
//       Record(FIRST...) one by one, reporting each number with its status;
//       stops at the first failure.
//   recmgr_process_helper fill FILE SEED
//       opens FILE and inserts 1000 records of 2,215 bytes from SEED on,
//       then closes it; reports kReportEnd with the first failure, or 0.
//   Both wait up to a minute for another writer (kWriterWait), not 5 s:
//   writers that take turns may each wait long on a busy machine.
//   recmgr_process_helper hold FILE
//       obeys one-byte commands, each answered with its status under the
//       command's byte: 'o' open, 'i' insert the next record (from 1),
//       'c' close.  The end of its input ends it.
//   recmgr_process_helper create-loop FILE
//       creates FILE over and over until its input ends, reporting
//       kReportCreate with any status but 0 and 85.
//   recmgr_process_helper read-and-hang FILE
//       opens FILE with LMDB itself, begins a read transaction (a slot in
//       the file's reader table), reports kReportBegin with LMDB's return
//       code, and waits to be killed holding it.
#include <fcntl.h>
#include <lmdb.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "child_process.h"
#include "process_records.h"
#include "test_util.h"

namespace {

using namespace recmgr_test;
using reliability::Report;

void Send(uint32_t id, int32_t status) {
  const Report report = {id, status};
  if (write(3, &report, sizeof report) != sizeof report) _exit(2);
}

constexpr int32_t kWriterWait = 60000;  // milliseconds

int InsertRecords(const std::string& file, int first, int count) {
  recmgr_set_lock_wait(kWriterWait);
  unsigned char pb[RM_POSITION_BLOCK_SIZE];
  const int16_t open = Open(file, pb);
  Send(reliability::kReportOpen, open);
  if (open != 0) return 0;
  for (int i = first; i < first + count; ++i) {
    const std::vector<uint8_t> r = ProcessRecord(i);
    const int16_t s = Insert(pb, r.data(), uint32_t(r.size()));
    Send(uint32_t(i), s);
    if (s != 0) break;
  }
  return 0;
}

int Fill(const std::string& file, int seed) {
  recmgr_set_lock_wait(kWriterWait);
  unsigned char pb[RM_POSITION_BLOCK_SIZE];
  int16_t s = Open(file, pb);
  std::mt19937 rng{unsigned(seed)};
  for (int i = seed; s == 0 && i < seed + 1000; ++i) {
    auto r = Record(2215, ProcessText(i));
    for (size_t j = 215; j < r.size(); ++j) r[j] = uint8_t(rng() | 1);
    s = Insert(pb, r.data(), uint32_t(r.size()));
  }
  if (s == 0) s = Close(pb);
  Send(reliability::kReportEnd, s);
  return 0;
}

int Hold(const std::string& file) {
  unsigned char pb[RM_POSITION_BLOCK_SIZE];
  int next = 1;
  char command;
  while (read(0, &command, 1) == 1) {
    int16_t status = -1;
    if (command == 'o') status = Open(file, pb);
    if (command == 'i') {
      auto r = Record(215, ProcessText(next++));
      status = Insert(pb, r.data(), uint32_t(r.size()));
    }
    if (command == 'c') status = Close(pb);
    Send(uint32_t(command), status);
  }
  return 0;
}

int CreateLoop(const std::string& file) {
  fcntl(0, F_SETFL, O_NONBLOCK);
  char c;
  while (read(0, &c, 1) < 0) {
    const int16_t s = Create(file, EntryFileBlock());
    if (s != 0 && s != RM_STATUS_FILE_IN_USE) Send(reliability::kReportCreate, s);
  }
  return 0;
}

int ReadAndHang(const std::string& file) {
  MDB_env* env;
  MDB_txn* txn;
  int rc = mdb_env_create(&env);
  if (rc == 0) rc = mdb_env_set_maxdbs(env, 30);
  if (rc == 0) rc = mdb_env_open(env, file.c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0644);
  if (rc == 0) rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  Send(reliability::kReportBegin, rc);
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 2 ? argv[1] : "";
  if (command == "insert" && argc == 5) return InsertRecords(argv[2], atoi(argv[3]), atoi(argv[4]));
  if (command == "fill" && argc == 4) return Fill(argv[2], atoi(argv[3]));
  if (command == "hold" && argc == 3) return Hold(argv[2]);
  if (command == "create-loop" && argc == 3) return CreateLoop(argv[2]);
  if (command == "read-and-hang" && argc == 3) return ReadAndHang(argv[2]);
  return 64;
}
