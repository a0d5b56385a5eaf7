// The rows measured through the library's public functions over the record
// manager: every lookup, insert, open/close, threads, scale, file size,
// resident memory and the tool's load of the data set; and the same calls
// on a file kept in PostgreSQL, beside the LMDB ones.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <vector>

#include "entry_creation_block.h"
#include "harness.h"
#include "lkup.h"
#include "lkup_api.h"
#include "process.h"
#include "recmgr.h"

namespace bench {

namespace {

void require(int32_t status, const std::string& what) {
  if (status != 0)
    throw std::runtime_error(what + ": status " + std::to_string(status) + " (" +
                             recmgr_status_text(static_cast<int16_t>(status)) + ")");
}

int16_t transaction(int op, PositionBlock* block) {
  unsigned char key[KEY_BUFFER_SIZE] = {};
  uint32_t len = 0;
  return BTRCALL(static_cast<uint16_t>(op), block, nullptr, &len, key, 255, 0);
}

// Loads records through LKUP_Insert in one transaction, as a bulk load
// does; returns the time in ns.
template <class Gen>
double load(const std::string& path, uint64_t n, Gen record) {
  LkupApi api(path);
  std::string rec;
  return time_ns([&] {
    require(transaction(RM_OP_BEGIN_TRANSACTION, api.block()), "begin");
    for (uint64_t i = 0; i < n; ++i) {
      record(i, rec);
      require(api.insert(rec), "LKUP_Insert");
    }
    require(transaction(RM_OP_END_TRANSACTION, api.block()), "end");
  });
}

void create(const std::string& path) { require(LKUP_Create(path.c_str()), "LKUP_Create " + path); }

// The entry file's creation block with other file flags (LKUP_Create sends
// variable-length records and data compression).
void create_with_flags(const std::string& path, uint16_t flags) {
  std::vector<uint8_t> spec = lkup_test::EntryCreationBlock(flags);
  char name[KEY_BUFFER_SIZE] = {};
  std::snprintf(name, sizeof name, "%s", path.c_str());
  PositionBlock block{};
  uint32_t len = static_cast<uint32_t>(spec.size());
  require(BTRCALL(RM_OP_CREATE, &block, spec.data(), &len, name, 255, 0), "create " + path);
}

double bytes_per_record(const std::string& path) {
  RecmgrStorageInfo info{};
  require(recmgr_storage_info(path.c_str(), &info), "storage info " + path);
  return info.records ? double(info.used_pages * info.page_size) / double(info.records) : 0;
}

double used_bytes(const std::string& path) {
  RecmgrStorageInfo info{};
  require(recmgr_storage_info(path.c_str(), &info), "storage info " + path);
  return double(info.used_pages * info.page_size);
}

std::string main_file;  // the data set through the library

// One block kept open on each file the rows read, as an application keeps
// its file open: every run's own block then finds the file's map in place
// (the record manager closes a file's map with its last block), as the raw
// LMDB baseline keeps its environment open.
std::map<std::string, std::unique_ptr<LkupApi>> holders;

void hold_open(const std::string& path) {
  if (!holders.count(path)) holders[path] = std::make_unique<LkupApi>(path);
}

std::string scale_file(const Context& ctx, uint64_t n) {
  return scale_path(ctx.options, n, "lkup");
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The PostgreSQL rows: one file in the server that libpq's environment
// names, loaded with the data set or an even sample of it (loading over the
// socket costs far more per record than into LMDB).
struct PgRows {
  std::string file;  // empty: no postgresql rows
  const RecordSet* records = nullptr;
  const Probes* probes = nullptr;
  RecordSet sample;  // when not the whole data set
  Probes sample_probes;
  double bulk_ns_per_record = -1;
  std::string failure;  // set when a row could not run
};
PgRows pg;

void pg_skip(Context& ctx, const std::string& why, bool say = true) {
  std::string line = "postgresql rows skipped: " + why;
  if (say) std::fprintf(stderr, "bench: %s\n", line.c_str());
  ctx.notes.push_back(line);
}

void pg_fail(const std::string& why) {
  if (pg.failure.empty()) pg.failure = why;
  std::fprintf(stderr, "bench: postgresql row failed: %s\n", why.c_str());
}

// Where the server is, for the note under the table (never its password:
// libpq keeps that in its password file).
std::string pg_server_text() {
  const char* host = std::getenv("PGHOST");
  if (!host || !*host || *host == '/' || *host == '@')
    return "a server on a Unix socket of this machine";
  return std::string("the server on ") + host;
}

}  // namespace

void prepare_library(Context& ctx) {
  const Options& o = ctx.options;
  main_file = o.data_dir + "/entries.lkup";
  create(main_file);
  double bulk =
      load(main_file, ctx.records.size(), [&](uint64_t i, std::string& r) { r = ctx.records[i]; });
  ctx.results.add("bulk_load/lkup", bulk / double(ctx.records.size()), "ns/rec");
  ctx.goals.push_back({"bulk_load/lkup", "bulk_load/lmdb", true, 2});
  ctx.goals.push_back({"bulk_load/lkup", "bulk_load/lmdb_append", true, 1.3});
  ctx.goals.push_back({"tool_load/lkup", "bulk_load/lmdb_append", true, 1.3});
  hold_open(main_file);
  check_hits("lkup", *holders[main_file], ctx.probes);

  // Lookup cost by size: synthetic files, kept in the data directory
  // between runs (the generator is deterministic).
  for (uint64_t n : o.scales) {
    std::string file = scale_file(ctx, n);
    std::string done = file + ".done";
    if (exists(done)) continue;
    std::fprintf(stderr, "bench: building %s (%llu records)\n", file.c_str(),
                 static_cast<unsigned long long>(n));
    create(file);
    load(file, n, [n](uint64_t i, std::string& r) { synthetic_record(i, n, r); });
    std::ofstream(done) << n << "\n";
  }
}

void register_library_lookup(Context& ctx, const std::string& op) {
  std::string path = main_file;
  register_lookup(
      op, "lkup", [path] { return std::make_unique<LkupApi>(path); }, ctx.probes);
  std::string row = op + "/lkup";
  // A _next call against the vector's one-step increment is shown, but the
  // in-memory limit is a goal for the positioning lookups only.
  bool next = op.find("_next") != std::string::npos;
  // Raw LMDB renewed per call is what the record manager must match; with
  // one transaction kept, for orientation.  SQLite: as an application sets
  // it up by default, and at its best in both forms (sqlite_best_store.h).
  ctx.goals.push_back({row, op + "/lmdb", true, next ? 1.3 : 1.05});
  ctx.goals.push_back({row, op + "/lmdb_kept", true, 0});
  ctx.goals.push_back({row, op + "/sqlite", true, 0.25});
  ctx.goals.push_back({row, op + "/sqlite_best", true, next ? 0.5 : 0.6});
  ctx.goals.push_back({row, op + "/sqlite_held", true, next ? 1.0 : 0.9});
  ctx.goals.push_back({row, op + "/vector", true, next ? 0.0 : 3.0});
}

void register_library_insert(Context& ctx) {
  std::string path = main_file;
  const Probes* p = &ctx.probes;
  const RecordSet* records = &ctx.records;
  benchmark::RegisterBenchmark("insert/lkup",
                               [=](benchmark::State& s) {
                                 LkupApi api(path);
                                 size_t i = 0;
                                 for (auto _ : s)
                                   require(api.insert((*records)[cycle(p->by_text, i).record]),
                                           "LKUP_Insert");
                               })
      ->Iterations(ctx.options.insert_iterations)
      ->UseRealTime();
  ctx.goals.push_back({"insert/lkup", "insert/lmdb", true, 1.2});
  ctx.goals.push_back({"insert/lkup", "insert/sqlite", true, 0});
}

void register_library_open_close(Context& ctx) {
  std::string path = main_file;
  benchmark::RegisterBenchmark("open_close/lkup", [=](benchmark::State& s) {
    // The whole cost of opening a file that no block has open.
    holders.erase(path);
    for (auto _ : s) {
      PositionBlock block{};
      require(LKUP_Open(path.c_str(), &block), "LKUP_Open");
      require(LKUP_Close(&block), "LKUP_Close");
    }
    hold_open(path);
  });
  ctx.goals.push_back({"open_close/lkup", "open_close/lmdb", true, 0});
  ctx.goals.push_back({"open_close/lkup", "open_close/sqlite", true, 0});
}

void register_library_threads(Context& ctx) {
  std::string path = main_file;
  register_threads(
      "lkup", [path] { return std::make_unique<LkupApi>(path); }, ctx.probes,
      ctx.options.threads_max);
  std::string t1 = "threads/lkup/threads:1";
  for (int t = 2; t <= ctx.options.threads_max; t *= 2)
    ctx.goals.push_back(
        {"threads/lkup/threads:" + std::to_string(t), t1, false, t == 8 ? 5.0 : 0.0});
}

void register_library_scale(Context& ctx) {
  const Options& o = ctx.options;
  for (uint64_t n : o.scales) {
    std::string file = scale_file(ctx, n);
    hold_open(file);
    auto probes = std::make_shared<std::vector<Probe>>(scale_probes(n));
    benchmark::RegisterBenchmark(
        ("scale/lkup/" + scale_name(n)).c_str(), [file, probes](benchmark::State& s) {
          LkupApi api(file);
          unsigned char data[kReadLength];
          size_t i = 0;
          for (auto _ : s) {
            const Probe& q = cycle(*probes, i);
            benchmark::DoNotOptimize(api.find3_first(q.text.c_str(), q.code, data));
          }
        });
  }
  if (o.scales.size() >= 2) {
    std::string first = "scale/lkup/" + scale_name(o.scales.front());
    for (size_t i = 1; i < o.scales.size(); ++i)
      ctx.goals.push_back({"scale/lkup/" + scale_name(o.scales[i]), first, true,
                           i + 1 == o.scales.size() ? 1.6 : 0.0});
    // The same growth on raw LMDB tells the storage's share from ours.
    for (size_t i = 1; i < o.scales.size(); ++i)
      ctx.goals.push_back({"scale/lkup/" + scale_name(o.scales[i]),
                           "scale/lmdb/" + scale_name(o.scales[i]), true, 1.3});
  }
}

void run_library_measures(Context& ctx) {
  const Options& o = ctx.options;
  // File size per record, with and without data compression.
  std::string plain = o.data_dir + "/entries-uncompressed.lkup";
  create_with_flags(plain, RM_FILE_VARIABLE_LENGTH);
  load(plain, ctx.records.size(), [&](uint64_t i, std::string& r) { r = ctx.records[i]; });
  // A fresh compressed file: the main one has grown by the insert rows.
  std::string packed = o.data_dir + "/entries-compressed.lkup";
  create(packed);
  load(packed, ctx.records.size(), [&](uint64_t i, std::string& r) { r = ctx.records[i]; });
  ctx.results.add("load_size/lkup", used_bytes(packed) / 1e6, "MB");
  ctx.goals.push_back({"load_size/lkup", "load_size/lmdb_append", true, 1.05});
  ctx.results.add("file_size/compressed", bytes_per_record(packed), "B/rec");
  ctx.results.add("file_size/uncompressed", bytes_per_record(plain), "B/rec");
  ctx.goals.push_back({"file_size/compressed", "file_size/uncompressed", true, 0.55});

  // Resident memory of a process that only looks up, beyond the file's map.
  if (!o.rss_probe.empty()) {
    std::string out = o.data_dir + "/rss-probe.out";
    int rc = run_program({o.rss_probe, packed}, out, o.data_dir + "/rss-probe.err");
    double kb = -1;
    std::ifstream in(out);
    std::string word;
    while (in >> word)
      if (word.rfind("beyond_map_kb=", 0) == 0) kb = std::stod(word.substr(14));
    if (rc == 0 && kb >= 0) {
      ctx.results.add("rss_beyond_map/lkup", kb / 1024, "MB");
      ctx.goals.push_back({"rss_beyond_map/lkup", "", true, 8});
    } else {
      std::fprintf(stderr, "bench: the memory probe failed (see %s.err)\n", out.c_str());
    }
  }
}

void prepare_postgres(Context& ctx) {
  const Options& o = ctx.options;
  // scripts/bench has said why already.
  if (!o.pg_skipped.empty()) return pg_skip(ctx, o.pg_skipped, false);
  if (!o.postgresql) return;
  size_t total = ctx.records.size();
  size_t n = o.pg_records ? o.pg_records : o.quick ? 2000 : total;
  n = std::min(n, total);
  if (n == 0) return pg_skip(ctx, "no records to load");
  if (n == total) {
    pg.records = &ctx.records;
    pg.probes = &ctx.probes;
  } else {
    // Every k-th record: the sample keeps the data set's mix of texts and
    // kinds; its probes are drawn from it, as the data set's are.
    for (size_t i = 0; i < n; ++i) pg.sample.add(ctx.records[i * total / n]);
    pg.sample_probes = make_probes(pg.sample, 1 << 16, 7);
    pg.records = &pg.sample;
    pg.probes = &pg.sample_probes;
  }
  std::string file = "postgresql:lkup_bench_entries";
  std::fprintf(stderr, "bench: loading %zu records into %s\n", n, file.c_str());
  try {
    create(file);
    const RecordSet* records = pg.records;
    double ns = load(file, n, [records](uint64_t i, std::string& r) { r = (*records)[i]; });
    pg.bulk_ns_per_record = ns / double(n);
    hold_open(file);
    check_hits("lkup_pg", *holders[file], *pg.probes);
  } catch (const std::exception& e) {
    holders.erase(file);
    return pg_skip(ctx, e.what());
  }
  pg.file = file;
  char line[512];
  std::snprintf(line, sizeof line,
                "postgresql rows (/lkup_pg): the library over %s in %s, %zu records "
                "(%s); ratio = postgresql / lmdb (the /lkup row), for orientation "
                "only: no goal",
                file.c_str(), pg_server_text().c_str(), n,
                n == total ? "the whole data set, the same probes"
                           : "an even sample of the data set, probes drawn from it");
  ctx.notes.push_back(line);
}

void register_postgres_rows(Context& ctx) {
  if (pg.file.empty()) return;
  std::string path = pg.file;
  for (const char* op : kLookupOps) {
    register_lookup(
        op, "lkup_pg",
        [path] {
          int32_t st = 0;
          auto api = std::make_unique<LkupApi>(path, &st);
          if (st != 0) pg_fail("LKUP_Open " + path + ": status " + std::to_string(st));
          return api;
        },
        *pg.probes);
    ctx.goals.push_back({std::string(op) + "/lkup_pg", std::string(op) + "/lkup", true, 0});
  }

  const Probes* p = pg.probes;
  const RecordSet* records = pg.records;
  benchmark::RegisterBenchmark("insert/lkup_pg",
                               [=](benchmark::State& s) {
                                 int32_t st = 0;
                                 LkupApi api(path, &st);
                                 size_t i = 0;
                                 for (auto _ : s) {
                                   if (st == 0)
                                     st = api.insert((*records)[cycle(p->by_text, i).record]);
                                   if (st != 0) {
                                     pg_fail("LKUP_Insert: status " + std::to_string(st));
                                     s.SkipWithError("LKUP_Insert failed");
                                     break;
                                   }
                                 }
                               })
      ->Iterations(ctx.options.insert_iterations)
      ->UseRealTime();
  ctx.goals.push_back({"insert/lkup_pg", "insert/lkup", true, 0});

  benchmark::RegisterBenchmark("open_close/lkup_pg", [=](benchmark::State& s) {
    // As the LMDB row: the whole cost of opening a file no block has open.
    holders.erase(path);
    for (auto _ : s) {
      PositionBlock block{};
      int32_t st = LKUP_Open(path.c_str(), &block);
      if (st == 0) st = LKUP_Close(&block);
      if (st != 0) {
        pg_fail("LKUP_Open/LKUP_Close: status " + std::to_string(st));
        s.SkipWithError("LKUP_Open failed");
        break;
      }
    }
    try {
      hold_open(path);
    } catch (const std::exception& e) {
      pg_fail(e.what());
    }
  });
  ctx.goals.push_back({"open_close/lkup_pg", "open_close/lkup", true, 0});
}

void finish_postgres_rows(Context& ctx) {
  if (pg.file.empty()) return;
  // Placed after the lookups: bulk load, then the note on the whole set.
  ctx.results.add("bulk_load/lkup_pg", pg.bulk_ns_per_record, "ns/rec");
  ctx.goals.push_back({"bulk_load/lkup_pg", "bulk_load/lkup", true, 0});
  // A server lost during the runs makes the lookups fail fast: say so
  // rather than show their figures as if measured.
  if (pg.failure.empty() && holders.count(pg.file)) {
    unsigned char data[kReadLength];
    const Probe& q = pg.probes->by_text.front();
    if (holders[pg.file]->find3_first(q.text.c_str(), q.code, data) != 1)
      pg_fail("a lookup after the runs did not find its record");
  }
  if (!pg.failure.empty()) ctx.notes.push_back("postgresql rows NOT VALID: " + pg.failure);
}

void finish_library_rows() {
  holders.clear();
  LKUP_Stop();
}

}  // namespace bench
