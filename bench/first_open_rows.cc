#include "first_open_rows.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <vector>

#include "page_cache.h"
#include "process.h"

namespace bench {

namespace {

// The programs, built beside lkup_bench (CMake gives their paths); no
// library probe when the library is not built.
struct Programs {
  std::string run, lkup, lmdb;
};

Programs programs() {
  Programs p;
#ifdef LKUP_BENCH_FIRST_OPEN_RUN
  p.run = LKUP_BENCH_FIRST_OPEN_RUN;
#endif
#ifdef LKUP_BENCH_FIRST_OPEN_PROBE
  p.lkup = LKUP_BENCH_FIRST_OPEN_PROBE;
#endif
#ifdef LKUP_BENCH_RAW_FIRST_OPEN_PROBE
  p.lmdb = LKUP_BENCH_RAW_FIRST_OPEN_PROBE;
#endif
  return p;
}

struct Outcome {
  bool answered = false;  // the process ran and gave its answer
  bool found = false;     // the answer was 1 (the record was found)
  double ns = 0;          // start to answer
  long maxrss_kb = 0;
};

// One process of probe on file, looking up q, started by the launcher.
Outcome run_once(const Context& ctx, const std::string& launcher, const std::string& probe,
                 const std::string& file, const Probe& q) {
  const std::string& dir = ctx.options.data_dir;
  std::string out = dir + "/first-open.out";
  Outcome o;
  int rc = run_program({launcher, probe, file, q.text, std::string(q.code)}, out,
                       dir + "/first-open.err");
  std::ifstream in(out);
  std::string word;
  int status = -1;
  std::string answer;
  while (in >> word) {
    if (word.rfind("ns=", 0) == 0) o.ns = std::stod(word.substr(3));
    if (word.rfind("maxrss_kb=", 0) == 0) o.maxrss_kb = std::stol(word.substr(10));
    if (word.rfind("status=", 0) == 0) status = std::stoi(word.substr(7));
    if (word.rfind("answer=", 0) == 0) answer = word.substr(7);
  }
  o.answered = rc == 0 && status == 0 && !answer.empty() && answer != "-";
  o.found = o.answered && answer == "1";
  return o;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// One file pair of the rows: "dict" (the data set's file) or the largest
// scale's, with a probe that both stores find.
struct Target {
  std::string set;      // "dict", "data" (synthetic data set), "4M"
  std::string file[2];  // [0] lkup, [1] lmdb
  Probe probe;
  bool cold_ok = false;
  bool drop_all = false;  // the cold rows need drop_caches
};

const char* const kStores[2] = {"lkup", "lmdb"};

// Peak resident memory seen per "store/set", in the warm rows.
std::map<std::string, long> peak_kb;
// The most of a file still cached at the start of a cold run.
double cold_left = 0;
std::string failure;

void fail(const std::string& why) {
  if (failure.empty()) failure = why;
  std::fprintf(stderr, "bench: first_open: %s\n", why.c_str());
}

}  // namespace

void run_first_open_rows(Context& ctx) {
  const Options& o = ctx.options;
  Programs prog = programs();
  const std::string* probe_of_store[2] = {&prog.lkup, &prog.lmdb};
  if (prog.run.empty() || prog.lmdb.empty()) return;

  bool dictionary = !o.tool_input.empty() && ctx.data_source.rfind("synthetic", 0) != 0;
  std::vector<Target> targets;
  {
    Target t;
    t.set = dictionary ? "dict" : "data";
    t.file[0] = o.data_dir + "/entries.lkup";
    t.file[1] = o.data_dir + "/entries.lmdb";
    targets.push_back(t);
  }
  if (!o.scales.empty()) {
    uint64_t n = o.scales.back();
    Target t;
    t.set = scale_name(n);
    t.file[0] = scale_path(o, n, "lkup");
    t.file[1] = scale_path(o, n, "lmdb");
    targets.push_back(t);
  }

  // A probe that both stores find (a text whose first record has another
  // kind is not found by Find3); the runs also bring the files in.
  std::vector<Target> ready;
  for (Target& t : targets) {
    std::vector<Probe> candidates;
    if (&t == &targets.front()) {
      candidates.assign(
          ctx.probes.by_text.begin(),
          ctx.probes.by_text.begin() + std::min<size_t>(64, ctx.probes.by_text.size()));
    } else {
      candidates = scale_probes(o.scales.back());
      candidates.resize(std::min<size_t>(64, candidates.size()));
    }
    bool picked = false, broken = false;
    for (const Probe& q : candidates) {
      if (q.text.empty() || !q.code[0]) continue;
      bool all = true;
      for (int s = 1; s >= 0 && all; --s) {
        if (probe_of_store[s]->empty() || !exists(t.file[s])) continue;
        Outcome r = run_once(ctx, prog.run, *probe_of_store[s], t.file[s], q);
        if (!r.answered) {
          fail(std::string(kStores[s]) + " on " + t.file[s] + " gave no answer (see " + o.data_dir +
               "/first-open.err)");
          broken = true;
        }
        all = r.found;
      }
      if (broken) break;
      if (all) {
        t.probe = q;
        picked = true;
        break;
      }
    }
    if (!picked) {
      if (!broken) fail("no probe found by both stores in " + t.file[0]);
      continue;
    }
    // Cold runs need the files out of the cache: per file, else (root)
    // the whole cache; else none.
    drop_from_cache(t.file[0], false);
    drop_from_cache(t.file[1], false);
    double left = std::max(cached_share(t.file[0]), cached_share(t.file[1]));
    if (left > 0.01 && geteuid() == 0) {
      drop_from_cache(t.file[0], true);
      left = std::max(cached_share(t.file[0]), cached_share(t.file[1]));
      t.drop_all = true;
    }
    t.cold_ok = left <= 0.01;
    if (!t.cold_ok) {
      char line[256];
      std::snprintf(line, sizeof line,
                    "first_open cold rows of %s skipped: %.0f%% of its files "
                    "stayed in the page cache after POSIX_FADV_DONTNEED%s",
                    t.set.c_str(), left * 100,
                    geteuid() == 0 ? " and drop_caches" : " (drop_caches needs root)");
      ctx.notes.push_back(line);
    }
    ready.push_back(t);
  }

  benchmark::ClearRegisteredBenchmarks();
  const Context* c = &ctx;
  for (const Target& t : ready) {
    for (int cold = 0; cold < 2; ++cold) {
      if (cold && !t.cold_ok) continue;
      int iterations = o.quick ? (cold ? 2 : 3) : cold ? 3 : &t == &ready.front() ? 10 : 5;
      for (int s = 0; s < 2; ++s) {
        if (probe_of_store[s]->empty()) continue;
        std::string probe = *probe_of_store[s];
        std::string file = t.file[s];
        std::string key = std::string(kStores[s]) + "/" + t.set;
        std::string launcher = prog.run;
        Probe q = t.probe;
        bool drop_all = t.drop_all;
        benchmark::RegisterBenchmark(
            ("first_open/" + key + (cold ? "/cold" : "/warm")).c_str(),
            [=](benchmark::State& st) {
              // Warm: this run's file is in the cache whatever ran before.
              if (!cold) run_once(*c, launcher, probe, file, q);
              for (auto _ : st) {
                if (cold) {
                  drop_from_cache(file, drop_all);
                  cold_left = std::max(cold_left, cached_share(file));
                }
                Outcome r = run_once(*c, launcher, probe, file, q);
                if (!r.found) {
                  fail(key + ": the lookup process did not find its record");
                  st.SkipWithError("no answer");
                  break;
                }
                st.SetIterationTime(r.ns / 1e9);
                if (!cold) peak_kb[key] = std::max(peak_kb[key], r.maxrss_kb);
              }
            })
            ->Iterations(iterations)
            ->UseManualTime();
      }
    }
  }

  // A run of its own, reported as the others' rows, then added after them.
  Results results;
  CollectingReporter reporter(results);
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::vector<Figure> figures = results.figures();
  std::stable_sort(figures.begin(), figures.end(),
                   [](const Figure& a, const Figure& b) { return a.order < b.order; });
  for (const Figure& f : figures) {
    std::string name = f.name;
    size_t at = name.find("/manual_time");
    if (at != std::string::npos) name.erase(at);
    ctx.results.add(name, f.value / 1e6, "ms");
  }
  for (const Target& t : ready)
    for (int s = 0; s < 2; ++s) {
      auto kb = peak_kb.find(std::string(kStores[s]) + "/" + t.set);
      if (kb != peak_kb.end())
        ctx.results.add("first_open_rss/" + kb->first, kb->second / 1024.0, "MB");
    }

  // Goals: our first open within 3x raw LMDB's on each file, growing at
  // most 1.3x from the data set's file to the largest; peak memory within
  // 2x raw LMDB's.
  for (const Target& t : ready) {
    for (const char* cache : {"/warm", "/cold"}) {
      ctx.goals.push_back(
          {"first_open/lkup/" + t.set + cache, "first_open/lmdb/" + t.set + cache, true, 3});
      if (&t != &ready.front()) {
        const std::string& base = ready.front().set;
        ctx.goals.push_back(
            {"first_open/lkup/" + t.set + cache, "first_open/lkup/" + base + cache, true, 1.3});
        ctx.goals.push_back(
            {"first_open/lmdb/" + t.set + cache, "first_open/lmdb/" + base + cache, true, 0});
      }
    }
    ctx.goals.push_back({"first_open_rss/lkup/" + t.set, "first_open_rss/lmdb/" + t.set, true, 2});
  }

  if (!ready.empty()) {
    std::ostringstream note;
    note << "first_open rows: a new process per run opens the file and makes "
            "one Find3 lookup (through the library; raw LMDB: env open, one "
            "get); time from its start to its answer; first_open_rss: its "
            "peak resident memory (ru_maxrss), warm; ";
    auto base = [](const std::string& path) { return path.substr(path.find_last_of('/') + 1); };
    for (const Target& t : ready)
      note << t.set << " = " << base(t.file[0]) << " / " << base(t.file[1]) << "; ";
    note << "cold: the file and its lock file dropped from the page cache ("
         << (std::any_of(ready.begin(), ready.end(), [](const Target& t) { return t.drop_all; })
                 ? "drop_caches"
                 : "POSIX_FADV_DONTNEED")
         << ") before each run, programs and libraries left in it";
    if (cold_left > 0) {
      char left[64];
      std::snprintf(left, sizeof left, " (at most %.1f%% of a file left)", cold_left * 100);
      note << left;
    }
    ctx.notes.push_back(note.str());
  }
  if (!failure.empty()) ctx.notes.push_back("first_open rows NOT VALID: " + failure);
}

}  // namespace bench
