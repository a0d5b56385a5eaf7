// The tool's load, check and dump of the data set, on both backends: each
// step is run on the LMDB file and then on the postgresql: file, a few
// times over, and the table keeps each row's median, so that a busy moment
// of the machine falls on both sides of a ratio alike.  The two dumps must
// be the same bytes.
#include "tool_rows.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "process.h"

namespace bench {
namespace {

// The four-iterator form of std::equal also compares lengths, so a file that is only the beginning
// of the other counts as different. A file that cannot be opened does too.
bool same_bytes(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  return std::equal(std::istreambuf_iterator<char>(fa), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(fb), std::istreambuf_iterator<char>());
}

}  // namespace

// Works in three stages: create and load on each backend, then check and dump of what the last
// load left, then goals and a comparison of the dumps. Returning early on an empty data set also
// keeps n, the divisor below, above zero.
void run_tool_rows(Context& ctx) {
  const Options& o = ctx.options;
  if (o.tool.empty() || ctx.records.size() == 0) return;
  // The input prepare_data loaded: the tool's input, or the synthetic one.
  std::vector<std::string> input;
  // rfind from position 0 can match only at the start, so this asks whether data_source begins
  // with the input's path.
  if (!o.tool_input.empty() && ctx.data_source.rfind(o.tool_input, 0) == 0) {
    input = {o.tool_input};
  } else {
    input = {o.data_dir + "/synthetic.export", "--format", "export"};
  }
  const std::string err = o.data_dir + "/tool-rows.err";
  const std::string lmdb = o.data_dir + "/tool-rows.lkup";
  const std::string pg = "postgresql:lkup_bench_tool";
  const bool with_pg = o.postgresql && o.pg_skipped.empty();
  const double n = double(ctx.records.size());
  const int runs = o.quick ? 1 : 3;

  // Once a step fails, ok stays false and the remaining steps of that side are skipped, while the
  // other side carries on.
  struct Side {
    std::string file, row;
    bool ok = true;
  };
  // LMDB has to stay first: the comparison at the end uses sides[0] and sides[1].
  std::vector<Side> sides = {{lmdb, "lkup"}};
  if (with_pg) sides.push_back({pg, "lkup_pg"});
  // Returns the elapsed nanoseconds, or -1 if the step failed or the side had already failed. The
  // failure is noted once, by the step that caused it.
  auto run = [&](Side& side, const std::string& what, std::vector<std::string> args,
                 const std::string& out) {
    if (!side.ok) return -1.0;
    int rc = 0;
    double ns = time_ns([&] { rc = run_program(args, out, err); });
    if (rc != 0) {
      side.ok = false;
      std::string line = "tool rows: " + what + " of " + side.file + " failed (exit " +
                         std::to_string(rc) + "; see " + err + ")";
      std::fprintf(stderr, "bench: %s\n", line.c_str());
      ctx.notes.push_back(line);
      return -1.0;
    }
    return ns;
  };

  std::fprintf(stderr,
               "bench: the tool's load, check and dump, %d run(s) "
               "on each backend\n",
               runs);
  for (int r = 0; r < runs; ++r) {
    for (Side& side : sides) {
      // Each run starts from a new file, without the old one's lock file; the PostgreSQL side
      // relies on --force alone.
      if (side.file == lmdb) {
        ::unlink(side.file.c_str());
        ::unlink((side.file + "-lock").c_str());
      }
      if (run(side, "create", {o.tool, "create", side.file, "--force"}, "") < 0) continue;
      std::vector<std::string> load = {o.tool, "load", side.file};
      load.insert(load.end(), input.begin(), input.end());
      load.push_back("--progress");
      load.push_back("never");
      double ns = run(side, "load", load, "");
      if (ns < 0) continue;
      // The same time is stored in two units: 2e9 ns for 100,000 records gives 20,000 ns/rec and 2
      // s. The time of create is not recorded.
      ctx.results.add_repetition("tool_load/" + side.row, ns / n, "ns/rec", -1);
      ctx.results.add_repetition("tool_load/" + side.row + "/seconds", ns / 1e9, "s", -1);
    }
  }
  for (const char* step : {"check", "dump"}) {
    for (int r = 0; r < runs; ++r) {
      for (Side& side : sides) {
        // Only dump has output to keep, in a file per side so that the two can be compared.
        std::string out =
            std::string(step) == "dump" ? o.data_dir + "/tool-rows." + side.row + ".tsv" : "";
        double ns = run(side, step, {o.tool, step, side.file}, out);
        if (ns >= 0) {
          ctx.results.add_repetition(std::string("tool_") + step + "/" + side.row, ns / 1e9, "s",
                                     -1);
        }
      }
    }
  }
  // The goals compare the two backends, so they need both.
  if (!with_pg) return;
  ctx.goals.push_back({"tool_load/lkup_pg", "tool_load/lkup", true, 5});
  ctx.goals.push_back({"tool_check/lkup_pg", "tool_check/lkup", true, 5});
  ctx.goals.push_back({"tool_dump/lkup_pg", "tool_dump/lkup", true, 5});
  // After a failure a dump may be absent or left from an earlier run, so the files are compared
  // only if every step succeeded on both sides.
  if (sides[0].ok && sides[1].ok) {
    bool same =
        same_bytes(o.data_dir + "/tool-rows.lkup.tsv", o.data_dir + "/tool-rows.lkup_pg.tsv");
    ctx.notes.push_back(std::string("tool rows: lkup load, check and dump of the data set ") + "(" +
                        std::to_string(ctx.records.size()) +
                        " entries) on an LMDB file "
                        "(/lkup) and on " +
                        pg + " (/lkup_pg), median of " + std::to_string(runs) +
                        " each; the two dumps are " +
                        (same ? "the same bytes" : "NOT the same bytes"));
  }
}

}  // namespace bench
