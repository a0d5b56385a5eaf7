// lkup_call_count: CALLS lookups of one kind on one store, and nothing
// else, for counting instructions per call (bench/call_counts.sh counts
// those of the loop, run(), under callgrind, which the machine's load does
// not move).  The files are those a run of lkup_bench left in DATA_DIR,
// the probes the same (the dump of the tool's load, the same seed).
//
//   lkup_call_count DATA_DIR STORE OP CALLS
//   STORE: lkup | lmdb | lmdb_kept | sqlite_best | sqlite_held
//   OP:    find1_first | find1_next | find3_first | find3_next | find4 |
//          find5 | find6_first | find6_next
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "harness.h"
#include "lkup.h"
#include "lkup_api.h"
#include "lookup_loop.h"
#include "lookup_work.h"
#include "raw_lmdb_store.h"
#include "sqlite_best_store.h"

int main(int argc, char** argv) {
  using namespace bench;
  if (argc != 5) {
    std::fprintf(stderr, "usage: lkup_call_count DATA_DIR STORE OP CALLS\n");
    return 2;
  }
  const std::string dir = argv[1], store = argv[2], op = argv[3];
  const long calls = std::atol(argv[4]);
  try {
    const Probes probes = probes_of_run(dir);
    // The library's lines (Find6's trace) go where the benchmark's go.
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0 || dup2(null_fd, 1) < 0) throw std::runtime_error("stdout to /dev/null");
    close(null_fd);
    long found;
    size_t first = 0;
    if (store == "lkup") {
      LkupApi api(dir + "/entries.lkup");
      found = run(api, op, probes, calls, first);
    } else if (store == "lmdb" || store == "lmdb_kept") {
      RawLmdbStore lmdb;
      // A map of the file's size and room to spare: valgrind maps no 64 GiB.
      struct stat st;
      const std::string path = dir + "/entries-append.lmdb";  // the rows' file
      if (::stat(path.c_str(), &st) != 0) throw std::runtime_error(path + ": missing");
      lmdb.open(path, size_t(st.st_size) * 2);
      ByHand<RawLmdbStore> api(lmdb, store == "lmdb_kept");
      found = run(api, op, probes, calls, first);
    } else if (store == "sqlite_best" || store == "sqlite_held") {
      SqliteBestStore sqlite(dir + "/entries-best.sqlite", 4096, true);
      sqlite.open();
      ByHand<SqliteBestStore> api(sqlite, store == "sqlite_held");
      found = run(api, op, probes, calls, first);
    } else {
      throw std::invalid_argument("unknown store " + store);
    }
    std::fprintf(stderr, "%s %s: %ld calls, %ld found\n", store.c_str(), op.c_str(), calls, found);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lkup_call_count: %s\n", e.what());
    return 1;
  }
  return 0;
}
