// What the benchmark rows share: the data set, the probes (random existing
// keys), where files go, and the results with their goals.
#ifndef LKUP_BENCH_HARNESS_H
#define LKUP_BENCH_HARNESS_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "entry_records.h"
#include "report.h"

namespace bench {

// One existing record's keys, ready to pass to a lookup.
struct Probe {
  std::string text;  // key 0 text
  char code[2];      // kind code
  char part1[2];     // kind code again (first part of keys 1 and 2)
  char part2[8];     // the 7-digit id
  char part3[2];     // the check digit
  size_t record;     // its index in the data set
};

struct Probes {
  std::vector<Probe> by_text;  // any record
  std::vector<Probe> by_key1;  // records that part1 part2 "0" finds
  std::vector<Probe> by_key2;  // records that part1 part2 part3 "0" finds
};
Probe probe_of(std::string_view record, size_t index);
Probes make_probes(const RecordSet& records, size_t count, uint64_t seed);

// The scale rows' files and probes: n synthetic records; 4096 probes spread
// over the whole file.
std::string scale_name(uint64_t n);  // "100k", "4M"
// The path of a scale file, kept between runs: its name carries the version
// of the generator and of the stored form, so a change never reuses a stale
// file.  kind: "lkup" or "lmdb".
struct Options;
std::string scale_path(const Options& o, uint64_t n, const char* kind);
std::vector<Probe> scale_probes(uint64_t n);

struct Options {
  bool quick = false;
  std::string data_dir = "bench-data";
  std::string json;
  std::string tool;        // the lkup tool, for its load figure
  std::string tool_input;  // its TSV input (the dictionary); else synthetic
  std::string rss_probe;   // the lookup process whose memory is measured
  uint64_t synthetic = 392127;
  std::vector<uint64_t> scales = {100000, 1000000, 4000000};
  int insert_iterations = 300;
  int threads_max = 8;
  // The best SQLite's page size and whether it maps its file: chosen by
  // measurement (bench/RESULTS.md).
  int sqlite_page_size = 4096;
  bool sqlite_mmap = true;
  // The same calls on a file in the PostgreSQL server that libpq's
  // environment names; pg_records 0: the whole data set (quick: 2000).
  bool postgresql = false;
  uint64_t pg_records = 0;
  std::string pg_skipped;  // why there is no server (said in the output)
};

struct Context {
  Options options;
  RecordSet records;  // the data set, in insertion order
  Probes probes;
  Results results;
  std::vector<Goal> goals;
  std::string data_source;         // said in the output
  std::vector<std::string> notes;  // lines printed under the table
};

// The next probe of a list, cycling.
inline const Probe& cycle(const std::vector<Probe>& v, size_t& i) {
  const Probe& p = v[i];
  if (++i == v.size()) i = 0;
  return p;
}

// The lookups measured, in the order of the table.
inline const char* const kLookupOps[] = {"find1_first", "find1_next", "find3_first", "find3_next",
                                         "find4",       "find5",      "find6_first", "find6_next"};

// The row "<op>/<store>" of one lookup API (a store done by hand, or the
// library): make() gives the API object of one run, with its own position
// block or cursor.  The rows of one operation are registered side by side,
// so that what is compared is measured close together in time.
template <class MakeApi>
void register_lookup(const std::string& op, const std::string& store, MakeApi make,
                     const Probes& probes) {
  const Probes* p = &probes;
  auto add = [&](auto body) { benchmark::RegisterBenchmark((op + "/" + store).c_str(), body); };
  // Find1 and Find3 do the same work on key 0 by text and code: a read by
  // key value (first), or steps along the key from a random record (next),
  // going back to the start at the end.
  auto by_text_first = [&](auto first) {
    add([=](benchmark::State& s) {
      auto api = make();
      unsigned char data[kReadLength];
      size_t i = 0;
      for (auto _ : s) {
        const Probe& q = cycle(p->by_text, i);
        benchmark::DoNotOptimize(first(*api, q, data));
      }
    });
  };
  auto by_text_next = [&](auto first, auto next) {
    add([=](benchmark::State& s) {
      auto api = make();
      unsigned char data[kReadLength];
      size_t i = 0;
      const Probe& q = cycle(p->by_text, i);
      first(*api, q, data);
      for (auto _ : s) {
        if (next(*api, q, data) < 0) api->find1_first("", q.code, data);
      }
    });
  };
  auto find1_first = [](auto& api, const Probe& q, unsigned char* data) {
    return api.find1_first(q.text.c_str(), q.code, data);
  };
  auto find3_first = [](auto& api, const Probe& q, unsigned char* data) {
    return api.find3_first(q.text.c_str(), q.code, data);
  };
  if (op == "find1_first") {
    by_text_first(find1_first);
  } else if (op == "find1_next") {
    by_text_next(find1_first, [](auto& api, const Probe& q, unsigned char* data) {
      return api.find1_next(q.text.c_str(), q.code, data);
    });
  } else if (op == "find3_first") {
    by_text_first(find3_first);
  } else if (op == "find3_next") {
    by_text_next(find3_first, [](auto& api, const Probe& q, unsigned char* data) {
      return api.find3_next(q.text.c_str(), q.code, data);
    });
  } else if (op == "find4" && !probes.by_key1.empty()) {
    add([=](benchmark::State& s) {
      auto api = make();
      unsigned char data[kReadLength];
      size_t i = 0;
      for (auto _ : s) {
        const Probe& q = cycle(p->by_key1, i);
        benchmark::DoNotOptimize(api->find4(q.part1, q.part2, data));
      }
    });
  } else if (op == "find5") {
    add([=](benchmark::State& s) {
      auto api = make();
      size_t i = 0;
      for (auto _ : s) {
        const Probe& q = cycle(p->by_text, i);
        benchmark::DoNotOptimize(api->find5(q.text.c_str(), q.code));
      }
    });
  } else if (op == "find6_first" && !probes.by_key2.empty()) {
    add([=](benchmark::State& s) {
      auto api = make();
      unsigned char data[kReadLength];
      size_t i = 0;
      for (auto _ : s) {
        const Probe& q = cycle(p->by_key2, i);
        benchmark::DoNotOptimize(api->find6_first(q.part1, q.part2, q.part3, data));
      }
    });
  } else if (op == "find6_next" && !probes.by_key2.empty()) {
    add([=](benchmark::State& s) {
      auto api = make();
      unsigned char data[kReadLength];
      size_t i = 0;
      const Probe* q = &cycle(p->by_key2, i);
      api->find6_first(q->part1, q->part2, q->part3, data);
      for (auto _ : s) {
        if (api->find6_next(q->part1, q->part2, q->part3, data) < 0) {
          q = &cycle(p->by_key2, i);
          api->find6_first(q->part1, q->part2, q->part3, data);
        }
      }
    });
  }
}

// Says on stderr how many probes each positioning lookup of an API finds
// (returns 1 for): all stores must answer alike, or they do not do the
// same work.  Returns the share found by Find3 (exact text and kind).
template <class Api>
double check_hits(const std::string& store, Api& api, const Probes& p) {
  unsigned char data[kReadLength];
  size_t n = std::min<size_t>(2000, p.by_text.size());
  size_t hits[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < n; ++i) {
    const Probe& q = p.by_text[i];
    hits[0] += api.find1_first(q.text.c_str(), q.code, data) == 1;
    hits[1] += api.find3_first(q.text.c_str(), q.code, data) == 1;
    if (i < p.by_key1.size())
      hits[2] += api.find4(p.by_key1[i].part1, p.by_key1[i].part2, data) == 1;
    if (i < p.by_key2.size())
      hits[3] +=
          api.find6_first(p.by_key2[i].part1, p.by_key2[i].part2, p.by_key2[i].part3, data) == 1;
  }
  std::fprintf(stderr,
               "bench: %s finds %zu/%zu probes by Find1, %zu Find3, %zu "
               "Find4, %zu Find6\n",
               store.c_str(), hits[0], n, hits[1], hits[2], hits[3]);
  return n ? double(hits[1]) / double(n) : 1;
}

// Lookups per second of get-equal lookups (Find3) with 1 to max threads,
// each on a position block (cursor) of its own.
template <class MakeApi>
void register_threads(const std::string& store, MakeApi make, const Probes& probes,
                      int max_threads) {
  const Probes* p = &probes;
  auto* b = benchmark::RegisterBenchmark(("threads/" + store).c_str(), [=](benchmark::State& s) {
    auto api = make();
    unsigned char data[kReadLength];
    size_t i = (p->by_text.size() / 8) * static_cast<size_t>(s.thread_index() % 8);
    for (auto _ : s) {
      const Probe& q = cycle(p->by_text, i);
      benchmark::DoNotOptimize(api->find3_first(q.text.c_str(), q.code, data));
    }
    s.counters["ops/s"] =
        benchmark::Counter(static_cast<double>(s.iterations()), benchmark::Counter::kIsRate);
  });
  b->UseRealTime();
  for (int t = 1; t <= max_threads; t *= 2) b->Threads(t);
}

// Wall time of one run of f, in nanoseconds.
template <class F>
double time_ns(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count();
}

// The library's rows, defined where the library and the record manager are
// built (otherwise they add nothing).  prepare_library loads the data set
// into an entry file and builds the scale files; each register_* adds the
// library's row of that kind with its goals.
void prepare_library(Context& ctx);
void register_library_lookup(Context& ctx, const std::string& op);
void register_library_insert(Context& ctx);
void register_library_open_close(Context& ctx);
void register_library_threads(Context& ctx);
void register_library_scale(Context& ctx);
// Measurements made once, after the benchmark rows: file size and memory.
void run_library_measures(Context& ctx);
// Ends the library's use of the record manager.
void finish_library_rows();

// The library's calls on a file kept in PostgreSQL, each beside its LMDB
// row (for orientation: no goal).  prepare_postgres loads the file (or says
// why there are no such rows); register_postgres_rows adds the rows;
// finish_postgres_rows, after the runs, adds the bulk load figure and says
// if a row failed.
void prepare_postgres(Context& ctx);
void register_postgres_rows(Context& ctx);
void finish_postgres_rows(Context& ctx);

}  // namespace bench

#endif
