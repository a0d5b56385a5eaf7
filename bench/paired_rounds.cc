// lkup_paired_rounds: the ratio of the library's time per lookup to a
// baseline's, round by round.  Each round makes CALLS lookups of one kind
// on every store, in an order shuffled per round, so that the two sides of
// a ratio are measured within a fraction of a second of each other; the
// median of ROUNDS such ratios moves far less with the machine's load than
// the ratio of two rows of lkup_bench, each the median of five
// repetitions taken at random moments.  The files and probes are those of a run of
// lkup_bench in DATA_DIR, as for lkup_call_count; the stores' forms are
// the rows' (raw LMDB renewed per call, SQLite with one read transaction
// held).
//
//   lkup_paired_rounds DATA_DIR OPS CALLS ROUNDS
//   OPS: lookups separated by commas (lkup_call_count's names)
// Prints per lookup each store's median ns per call, the medians of the
// round ratios lkup/lmdb and lkup/sqlite_held, and whether each meets its
// goal (a positioning lookup: <= 1.05 and <= 0.9; a get next: none and
// <= 1.0).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"
#include "lkup_api.h"
#include "lookup_loop.h"
#include "lookup_work.h"
#include "raw_lmdb_store.h"
#include "sqlite_best_store.h"

namespace bench {
namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ns per call of one round of op on api, going on from probe *next.
template <class Api>
double round_ns(Api& api, const std::string& op, const Probes& p, long calls, size_t& next) {
  auto start = std::chrono::steady_clock::now();
  run(api, op, p, calls, next);
  auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / double(calls);
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  if (argc != 5) {
    std::fprintf(stderr, "usage: lkup_paired_rounds DATA_DIR OPS CALLS ROUNDS\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<std::string> ops;
  {
    std::stringstream in(argv[2]);
    for (std::string op; std::getline(in, op, ',');)
      if (!op.empty()) ops.push_back(op);
  }
  const long calls = std::atol(argv[3]);
  const int rounds = std::atoi(argv[4]);
  if (ops.empty() || calls <= 0 || rounds <= 0) {
    std::fprintf(stderr, "lkup_paired_rounds: no lookups, calls or rounds\n");
    return 2;
  }
  try {
    const Probes probes = probes_of_run(dir);
    // The library's lines (Find6's trace) go where the benchmark's go; the
    // table to the original stdout.
    FILE* table = fdopen(dup(1), "w");
    int null_fd = open("/dev/null", O_WRONLY);
    if (!table || null_fd < 0 || dup2(null_fd, 1) < 0)
      throw std::runtime_error("stdout to /dev/null");
    close(null_fd);
    LkupApi library(dir + "/entries.lkup");
    RawLmdbStore lmdb;
    lmdb.open(dir + "/entries-append.lmdb");  // the rows' file and map
    ByHand<RawLmdbStore> renewed(lmdb);
    SqliteBestStore sqlite(dir + "/entries-best.sqlite", 4096, true);
    sqlite.open();
    ByHand<SqliteBestStore> held(sqlite, true);
    std::mt19937 shuffle(1);
    std::fprintf(table, "%-12s %9s %9s %12s %14s %18s  %s\n", "lookup", "lkup ns", "lmdb ns",
                 "held ns", "lkup/lmdb", "lkup/sqlite_held", "goals (lmdb, held) met");
    for (const std::string& op : ops) {
      std::vector<double> t[3];
      size_t next[3] = {0, 0, 0};
      int order[3] = {0, 1, 2};
      for (int r = -1; r < rounds; ++r) {  // round -1 warms up
        std::shuffle(order, order + 3, shuffle);
        for (int s : order) {
          double ns = s == 0   ? round_ns(library, op, probes, calls, next[0])
                      : s == 1 ? round_ns(renewed, op, probes, calls, next[1])
                               : round_ns(held, op, probes, calls, next[2]);
          if (r >= 0) t[s].push_back(ns);
        }
      }
      std::vector<double> to_lmdb, to_held;
      for (int r = 0; r < rounds; ++r) {
        to_lmdb.push_back(t[0][r] / t[1][r]);
        to_held.push_back(t[0][r] / t[2][r]);
      }
      const bool next_call = op.size() > 5 && op.compare(op.size() - 5, 5, "_next") == 0;
      const double lmdb_ratio = median(to_lmdb), held_ratio = median(to_held);
      const char* lmdb_met = next_call ? "-" : lmdb_ratio <= 1.05 ? "yes" : "NO";
      const char* held_met = held_ratio <= (next_call ? 1.0 : 0.9) ? "yes" : "NO";
      std::fprintf(table, "%-12s %9.0f %9.0f %12.0f %14.3f %18.3f  %s %s\n", op.c_str(),
                   median(t[0]), median(t[1]), median(t[2]), lmdb_ratio, held_ratio, lmdb_met,
                   held_met);
      std::fflush(table);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lkup_paired_rounds: %s\n", e.what());
    return 1;
  }
  return 0;
}
