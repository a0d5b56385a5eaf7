// lkup_bench: every lookup, insert and open/close through the library over
// the record manager, and beside each, in the same process run, the same
// work by hand on raw LMDB (same layout), on SQLite (as an application
// would write it) and on an in-memory sorted vector; then threads, scale,
// file size, resident memory and the tool's load; with --postgresql, the
// library's calls on a file kept in PostgreSQL beside the LMDB ones.  Prints
// the table of values, ratios and goals; --json FILE writes it as JSON.
//
// The library writes lines to standard output (error and trace lines);
// during the runs the process's stdout is /dev/null and the table goes to
// the original stdout.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "first_open_rows.h"
#include "harness.h"
#include "lookup_work.h"
#include "one_shot_rows.h"
#include "process.h"
#include "raw_lmdb_store.h"
#include "sorted_vector_store.h"
#include "sqlite_best_store.h"
#include "sqlite_store.h"
#include "tool_rows.h"

namespace bench {
namespace {

void usage() {
  std::fprintf(stderr,
               "usage: lkup_bench [--quick] [--json FILE] [--data-dir DIR]\n"
               "  [--tool PATH [--tool-input TSV]] [--rss-probe PATH]\n"
               "  [--records N] [--scales N,N,...]\n"
               "  [--sqlite-page-size N] [--sqlite-mmap 0|1]\n"
               "  [--postgresql [--pg-records N] | --pg-skipped WHY]\n"
               "  [--benchmark_... flags]\n");
}

std::vector<uint64_t> parse_list(const std::string& s) {
  std::vector<uint64_t> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(std::stoull(item));
  return out;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    if (a == "--quick") {
      o.quick = true;
      o.synthetic = 20000;
      o.scales = {10000, 40000};
      o.insert_iterations = 20;
    } else if (a == "--json") {
      o.json = value();
    } else if (a == "--data-dir") {
      o.data_dir = value();
    } else if (a == "--tool") {
      o.tool = value();
    } else if (a == "--tool-input") {
      o.tool_input = value();
    } else if (a == "--rss-probe") {
      o.rss_probe = value();
    } else if (a == "--records") {
      o.synthetic = std::stoull(value());
    } else if (a == "--scales") {
      o.scales = parse_list(value());
    } else if (a == "--sqlite-page-size") {
      o.sqlite_page_size = std::stoi(value());
    } else if (a == "--sqlite-mmap") {
      o.sqlite_mmap = value() != "0";
    } else if (a == "--postgresql") {
      o.postgresql = true;
    } else if (a == "--pg-records") {
      o.pg_records = std::stoull(value());
    } else if (a == "--pg-skipped") {
      o.pg_skipped = value();
    } else {
      std::fprintf(stderr, "lkup_bench: unknown argument %s\n", a.c_str());
      return false;
    }
  }
  return true;
}

// A fresh entry file through the tool: any earlier one (and its lock file)
// is removed first, since the tool refuses to replace a file by default.
int tool_create(const Options& o, const std::string& file, const std::string& err) {
  ::unlink(file.c_str());
  ::unlink((file + "-lock").c_str());
  return run_program({o.tool, "create", file}, "", err);
}

// The tool's load of input into a fresh file, end to end in its own
// process: the wall time of each of `runs` loads in ns, or none if a run
// failed.
std::vector<double> time_tool_load(const Options& o, const std::string& file,
                                   std::vector<std::string> load, const std::string& err,
                                   int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    if (tool_create(o, file, err) != 0) return {};
    int rc = 0;
    double ns = time_ns([&] { rc = run_program(load, "", err); });
    if (rc != 0) return {};
    times.push_back(ns);
  }
  return times;
}

// Each load as one repetition of the row the tool rows add to as well, so
// the row is the median of every load of the data set by the tool.
void add_tool_loads(Results& results, const std::vector<double>& times, double n) {
  for (double ns : times) {
    results.add_repetition("tool_load/lkup", ns / n, "ns/rec", -1);
    results.add_repetition("tool_load/lkup/seconds", ns / 1e9, "s", -1);
  }
}

// The data set: the tool's input loaded by the tool (timed) and dumped back
// in the record manager's export format, or the synthetic generator.
void prepare_data(Context& ctx) {
  const Options& o = ctx.options;
  std::string err = o.data_dir + "/tool.err";
  if (!o.tool.empty() && !o.tool_input.empty()) {
    std::string file = o.data_dir + "/tool-load.lkup";
    std::string dump = o.data_dir + "/tool-load.export";
    const std::vector<double> times =
        time_tool_load(o, file, {o.tool, "load", file, o.tool_input}, err, o.quick ? 1 : 3);
    int rc = times.empty() ? -1 : 0;
    if (rc == 0) rc = run_program({o.tool, "dump", file, "--format", "export"}, dump, err);
    std::string error;
    RecordSet dumped;
    if (rc == 0 && read_export_file(dump, dumped, error) && dumped.size()) {
      // Dumped in key order; every store is loaded in the word list's
      // order instead, as the tool loaded it.
      ctx.records = in_id_order(dumped);
      ctx.data_source =
          o.tool_input + " (loaded by the tool, " + std::to_string(dumped.size()) + " records)";
      double n = double(dumped.size());
      add_tool_loads(ctx.results, times, n);
      ctx.goals.push_back({"tool_load/lkup", "bulk_load/lmdb", true, 2});
      if (dumped.size() >= 392127) ctx.goals.push_back({"tool_load/lkup/seconds", "", true, 2});
      return;
    }
    std::fprintf(stderr,
                 "bench: the tool could not load %s (%s; see %s); using "
                 "synthetic records\n",
                 o.tool_input.c_str(), error.c_str(), err.c_str());
  }
  ctx.records = synthetic_set(o.synthetic);
  ctx.data_source = "synthetic generator (" + std::to_string(o.synthetic) + " records)";
  if (!o.tool.empty()) {
    std::string file = o.data_dir + "/tool-load.lkup";
    std::string input = o.data_dir + "/synthetic.export";
    write_export_file(input, ctx.records);
    const std::vector<double> times = time_tool_load(
        o, file, {o.tool, "load", file, input, "--format", "export"}, err, o.quick ? 1 : 3);
    if (!times.empty()) {
      add_tool_loads(ctx.results, times, double(ctx.records.size()));
      ctx.goals.push_back({"tool_load/lkup", "bulk_load/lmdb", true, 2});
    } else {
      std::fprintf(stderr, "bench: the tool's load failed (see %s)\n", err.c_str());
    }
  }
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  // Google Benchmark takes its own --benchmark_* flags first.
  std::vector<char*> args(argv, argv + argc);
  bool quick = false;
  for (int i = 1; i < argc; ++i) quick |= std::strcmp(argv[i], "--quick") == 0;
  // Quick: short runs.  Full: five repetitions of each row, interleaved at
  // random with the other rows' so that a busy moment of the machine does
  // not fall on one side of a comparison; the table shows each row's median.
  static char quick_time[] = "--benchmark_min_time=0.02";
  static char full_time[] = "--benchmark_min_time=0.2";
  static char repetitions[] = "--benchmark_repetitions=5";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char warmup[] = "--benchmark_min_warmup_time=0.05";
  if (quick) {
    args.insert(args.begin() + 1, {quick_time, warmup});
  } else {
    args.insert(args.begin() + 1, {full_time, repetitions, interleave, warmup});
  }
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());

  auto ctx = std::make_unique<Context>();
  Options& o = ctx->options;
  try {
    if (!parse(n, args.data(), o)) {
      usage();
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lkup_bench: %s\n", e.what());
    usage();
    return 2;
  }
  ::mkdir(o.data_dir.c_str(), 0755);

  // The table goes to the original stdout; the library's lines to
  // /dev/null.
  int table_fd = dup(1);
  FILE* table = fdopen(table_fd, "w");
  int null_fd = open("/dev/null", O_WRONLY);
  if (!table || null_fd < 0 || dup2(null_fd, 1) < 0) {
    std::perror("lkup_bench: redirecting stdout");
    return 1;
  }
  close(null_fd);

  CollectingReporter reporter(ctx->results);
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);

  try {
    prepare_data(*ctx);
    ctx->probes = make_probes(ctx->records, 1 << 16, 7);
    std::fprintf(stderr, "bench: %s; probes: %zu texts, %zu key-1, %zu key-2\n",
                 ctx->data_source.c_str(), ctx->probes.by_text.size(), ctx->probes.by_key1.size(),
                 ctx->probes.by_key2.size());

    // LMDB's ordinary load (one put each), for the load goals; its file
    // is read by the one-shot and first-open rows only.
    std::string plain_lmdb_path = o.data_dir + "/entries.lmdb";
    {
      RawLmdbStore plain;
      ctx->results.add("bulk_load/lmdb",
                       plain.create(plain_lmdb_path, ctx->records) / double(ctx->records.size()),
                       "ns/rec");
    }
    // LMDB's fastest load, for the load and file-size goals.  Its file is
    // the one every raw LMDB row reads and writes: packed as the library's
    // (whose load into an empty file appends each index in key order too),
    // so both sides descend trees of the same pages.
    RawLmdbStore lmdb;
    std::string lmdb_path = o.data_dir + "/entries-append.lmdb";
    ctx->results.add("bulk_load/lmdb_append",
                     lmdb.create_appended(lmdb_path, ctx->records) / double(ctx->records.size()),
                     "ns/rec");
    ctx->results.add("load_size/lmdb_append", double(lmdb.used_bytes()) / 1e6, "MB");
    SqliteStore sqlite(o.data_dir + "/entries.sqlite");
    ctx->results.add("bulk_load/sqlite", sqlite.create(ctx->records) / double(ctx->records.size()),
                     "ns/rec");
    SqliteBestStore sqlite_best(o.data_dir + "/entries-best.sqlite", o.sqlite_page_size,
                                o.sqlite_mmap);
    ctx->results.add("bulk_load/sqlite_best",
                     sqlite_best.create(ctx->records) / double(ctx->records.size()), "ns/rec");
    ctx->goals.push_back({"bulk_load/sqlite_best", "bulk_load/lmdb_append", true, 0});
    SortedVectorStore vector(ctx->records);

    prepare_library(*ctx);
    {
      ByHand<RawLmdbStore> a(lmdb);
      ByHand<SqliteStore> b(sqlite);
      ByHand<SortedVectorStore> c(vector);
      ByHand<RawLmdbStore> d(lmdb, true);
      ByHand<SqliteBestStore> e(sqlite_best);
      ByHand<SqliteBestStore> f(sqlite_best, true);
      check_hits("lmdb", a, ctx->probes);
      check_hits("lmdb_kept", d, ctx->probes);
      check_hits("sqlite", b, ctx->probes);
      check_hits("sqlite_best", e, ctx->probes);
      check_hits("sqlite_held", f, ctx->probes);
      check_hits("vector", c, ctx->probes);
    }
    prepare_postgres(*ctx);
    RawLmdbStore* lm = &lmdb;
    SqliteStore* sq = &sqlite;
    SqliteBestStore* sb = &sqlite_best;
    SortedVectorStore* ve = &vector;
    const Probes& probes = ctx->probes;
    for (const char* op : kLookupOps) {
      register_library_lookup(*ctx, op);
      register_lookup(
          op, "lmdb", [lm] { return std::make_unique<ByHand<RawLmdbStore>>(*lm); }, probes);
      register_lookup(
          op, "lmdb_kept", [lm] { return std::make_unique<ByHand<RawLmdbStore>>(*lm, true); },
          probes);
      register_lookup(
          op, "sqlite", [sq] { return std::make_unique<ByHand<SqliteStore>>(*sq); }, probes);
      register_lookup(
          op, "sqlite_best", [sb] { return std::make_unique<ByHand<SqliteBestStore>>(*sb); },
          probes);
      register_lookup(
          op, "sqlite_held", [sb] { return std::make_unique<ByHand<SqliteBestStore>>(*sb, true); },
          probes);
      register_lookup(
          op, "vector", [ve] { return std::make_unique<ByHand<SortedVectorStore>>(*ve); }, probes);
    }

    const Probes* p = &ctx->probes;
    const RecordSet* records = &ctx->records;
    register_library_insert(*ctx);
    benchmark::RegisterBenchmark("insert/lmdb",
                                 [=](benchmark::State& s) {
                                   size_t i = 0;
                                   for (auto _ : s)
                                     lm->insert((*records)[cycle(p->by_text, i).record]);
                                 })
        ->Iterations(o.insert_iterations)
        ->UseRealTime();
    benchmark::RegisterBenchmark("insert/sqlite",
                                 [=](benchmark::State& s) {
                                   SqliteStore::Cursor c;
                                   sq->open_cursor(c);
                                   size_t i = 0;
                                   for (auto _ : s)
                                     sq->insert(c, (*records)[cycle(p->by_text, i).record]);
                                   sq->close_cursor(c);
                                 })
        ->Iterations(o.insert_iterations)
        ->UseRealTime();

    register_library_open_close(*ctx);
    benchmark::RegisterBenchmark("open_close/lmdb", [=](benchmark::State& s) {
      lm->close();  // LMDB allows one environment per file per process
      for (auto _ : s) {
        lm->open(lmdb_path);
        lm->close();
      }
      lm->open(lmdb_path);
    });
    benchmark::RegisterBenchmark("open_close/sqlite", [=](benchmark::State& s) {
      for (auto _ : s) {
        SqliteStore::Cursor c;
        sq->open_cursor(c);
        sq->close_cursor(c);
      }
    });

    register_library_threads(*ctx);
    register_threads(
        "lmdb", [lm] { return std::make_unique<ByHand<RawLmdbStore>>(*lm); }, ctx->probes,
        o.threads_max);
    for (int t = 2; t <= o.threads_max; t *= 2)
      ctx->goals.push_back(
          {"threads/lmdb/threads:" + std::to_string(t), "threads/lmdb/threads:1", false, 0});
    register_library_scale(*ctx);
    // Raw LMDB over the same synthetic sets, kept between runs like the
    // library's scale files.
    std::vector<std::unique_ptr<RawLmdbStore>> scaled;
    for (uint64_t n : o.scales) {
      std::string file = scale_path(o, n, "lmdb");
      scaled.push_back(std::make_unique<RawLmdbStore>());
      RawLmdbStore* store = scaled.back().get();
      struct stat st;
      if (::stat((file + ".done").c_str(), &st) != 0) {
        store->create(file, n, [n](uint64_t i, std::string& r) { synthetic_record(i, n, r); });
        FILE* done = std::fopen((file + ".done").c_str(), "w");
        if (done) std::fclose(done);
      } else {
        store->open(file);
      }
      auto probes = std::make_shared<std::vector<Probe>>(scale_probes(n));
      benchmark::RegisterBenchmark(
          ("scale/lmdb/" + scale_name(n)).c_str(), [store, probes](benchmark::State& s) {
            ByHand<RawLmdbStore> api(*store);
            unsigned char data[kReadLength];
            size_t i = 0;
            for (auto _ : s) {
              const Probe& q = cycle(*probes, i);
              benchmark::DoNotOptimize(api.find3_first(q.text.c_str(), q.code, data));
            }
          });
    }
    for (size_t i = 1; i < o.scales.size(); ++i)
      ctx->goals.push_back({"scale/lmdb/" + scale_name(o.scales[i]),
                            "scale/lmdb/" + scale_name(o.scales.front()), true, 0});
    register_postgres_rows(*ctx);

    benchmark::RunSpecifiedBenchmarks(&reporter);
    finish_postgres_rows(*ctx);
    run_tool_rows(*ctx);
    // From the row's final median, not from one of its loads.
    if (const Figure* f = ctx->results.find("tool_load/lkup/seconds"))
      ctx->results.add("tool_load/lkup/entries_per_s", double(ctx->records.size()) / f->value,
                       "rec/s", f->order + 0.001);
    run_library_measures(*ctx);
    finish_library_rows();
    // Last, with no file of the run mapped here any more.
    lmdb.close();
    scaled.clear();
    sqlite_best.close();
    run_first_open_rows(*ctx);
    run_one_shot_rows(*ctx, {o.data_dir + "/entries.lkup", sqlite_best.path(), plain_lmdb_path});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lkup_bench: %s\n", e.what());
    finish_library_rows();
    return 1;
  }

  std::fprintf(table,
               "lkup benchmark: %s; %u hardware threads; library stdout "
               "lines went to /dev/null\n",
               ctx->data_source.c_str(), std::thread::hardware_concurrency());
  ctx->results.print_table(table, ctx->goals);
  for (const auto& line : ctx->notes) std::fprintf(table, "%s\n", line.c_str());
  std::fflush(table);
  if (!o.json.empty() && !ctx->results.write_json(o.json, ctx->goals)) {
    std::fprintf(stderr, "lkup_bench: cannot write %s\n", o.json.c_str());
    return 1;
  }
  return 0;
}
