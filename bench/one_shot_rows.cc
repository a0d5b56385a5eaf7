/*
 * Times whole processes rather than calls: it picks one probe, builds a command line for each
 * program at hand, and runs them all in warm rounds, then in cold ones. The samples gather in each
 * Program and end as one median per program and cache state in ctx.results, with goals and a note
 * beside them. A failed run costs a program both its rows, while the others go on.
 */
#include "one_shot_rows.h"

#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

#include "page_cache.h"
#include "process.h"

namespace bench {

namespace {

// Empty on failure as well as for empty input, so the caller passes over such a probe. iconv
// counts room down as it writes, so what is left of it gives the length to cut to.
std::string cp932_to_utf8(const std::string& in) {
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "";
  std::string out(in.size() * 4 + 4, '\0');
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  char* dst = out.data();
  size_t room = out.size();
  size_t rc = iconv(cd, &src, &left, &dst, &room);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return "";
  out.resize(out.size() - room);
  return out;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned loop variable keeps bytes from 0x80 up from indexing below the table: 0x8A gives
  // "8A".
  for (unsigned char c : bytes) out += digits[c >> 4], out += digits[c & 15];
  return out;
}

std::string find_program(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

struct Program {
  Program(std::string r, std::string f, std::vector<std::string> a)
      : row(std::move(r)), file(std::move(f)), argv(std::move(a)) {}
  std::string row;
  std::string file;  // dropped from the cache for a cold run
  std::vector<std::string> argv;
  std::vector<double> ns[2];  // [0 warm, 1 cold]
  // Never reset: one non-zero exit, warm or cold, keeps the program out of later timed runs and
  // withholds both its rows.
  bool failed = false;
};

// Needs at least one sample. An even count gives the mean of the middle two: 1, 2, 3, 10 gives
// 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

void run_one_shot_rows(Context& ctx, const OneShotFiles& files) {
  const Options& o = ctx.options;
  if (o.tool.empty() || ctx.probes.by_text.empty()) return;
  std::string err = o.data_dir + "/one-shot.err";
  // A probe the tool can be given as UTF-8 text.
  const Probe* q = nullptr;
  std::string text;
  for (const Probe& p : ctx.probes.by_text) {
    text = cp932_to_utf8(p.text);
    if (!text.empty() && p.code[0]) {
      q = &p;
      break;
    }
  }
  if (!q) return;
  std::vector<Program> programs;
  programs.emplace_back(
      "one_shot/lkup_find", files.lkup,
      std::vector<std::string>{o.tool, "find", files.lkup, text, "--kind", q->code, "--exact"});
  // A shell that is not found just has no row. The key in its query is built from the probe's text
  // with kKey0Length zero bytes behind it, so a short text still gives index_key a full-length
  // buffer.
  std::string sqlite3 = find_program("sqlite3");
  if (!sqlite3.empty())
    programs.emplace_back(
        "one_shot/sqlite3", files.sqlite,
        std::vector<std::string>{
            sqlite3, files.sqlite,
            "SELECT hex(rec) FROM key0 WHERE k = x'" +
                hex(index_key(0, reinterpret_cast<const unsigned char*>(
                                     (q->text + std::string(kKey0Length, '\0')).c_str()))) +
                "' ORDER BY k, id LIMIT 1;"});
  std::string mdb_stat = find_program("mdb_stat");
  if (!mdb_stat.empty())
    programs.emplace_back("one_shot/mdb_stat", files.lmdb,
                          std::vector<std::string>{mdb_stat, "-n", files.lmdb});

  // Warm first, each program once untimed; then rounds in a random order of
  // the programs, so a busy moment does not fall on one of them only.
  int rounds[2] = {o.quick ? 3 : 11, o.quick ? 2 : 5};
  std::mt19937 rng(11);
  bool cold_ok = true;
  for (int cold = 0; cold < 2; ++cold) {
    // Untimed, and repeated before the cold rounds, so that loading the program for the first time
    // falls in no sample.
    for (Program& p : programs) p.failed |= run_program(p.argv, "", err) != 0;
    for (int r = 0; r < rounds[cold]; ++r) {
      // Pointers into programs, which no longer grows, so shuffling moves no samples.
      std::vector<Program*> order;
      for (Program& p : programs) order.push_back(&p);
      std::shuffle(order.begin(), order.end(), rng);
      for (Program* p : order) {
        if (p->failed) continue;
        if (cold) {
          drop_from_cache(p->file, false);
          // Checked after the drop, since the kernel may keep pages despite the advice. Up to one
          // page in a hundred is let pass; beyond that the rounds go on and the note marks the
          // cold figures.
          if (cached_share(p->file) > 0.01) cold_ok = false;
        }
        int rc = 0;
        double ns = time_ns([&] { rc = run_program(p->argv, "", err); });
        if (rc != 0) p->failed = true;
        p->ns[cold].push_back(ns);
      }
    }
  }
  // Nanoseconds become milliseconds here: 2,500,000 is reported as 2.5.
  for (int cold = 0; cold < 2; ++cold)
    for (const Program& p : programs)
      if (!p.failed && !p.ns[cold].empty())
        ctx.results.add(p.row + (cold ? "/cold" : "/warm"), median(p.ns[cold]) / 1e6, "ms");
  for (const char* cache : {"/warm", "/cold"}) {
    bool cold = cache[1] == 'c';
    ctx.goals.push_back({std::string("one_shot/lkup_find") + cache,
                         std::string("one_shot/sqlite3") + cache, true, cold ? 1.5 : 1.2});
    ctx.goals.push_back({std::string("one_shot/lkup_find") + cache,
                         std::string("one_shot/mdb_stat") + cache, true, 0});
  }
  std::string note =
      "one_shot rows: a new process per run, start to exit, median of " +
      std::to_string(rounds[0]) + " warm and " + std::to_string(rounds[1]) +
      " cold runs in a random order of the programs: `lkup find FILE TEXT --kind C --exact` "
      "(TEXT in UTF-8), the sqlite3 shell's SELECT of the same record on the best SQLite "
      "file, `mdb_stat -n` on the raw LMDB file; cold: each one's files dropped from the page "
      "cache (POSIX_FADV_DONTNEED) before its run, programs and libraries left in it";
  if (!cold_ok) note += " (NOT VALID cold: a file stayed in the page cache)";
  for (const Program& p : programs)
    if (p.failed) note += "; " + p.row + " FAILED (see " + err + ")";
  ctx.notes.push_back(note);
}

}  // namespace bench
