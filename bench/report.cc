/*
 * Gathers named measurements and sets them against goals, as a text table or a JSON array. Single
 * values come in through add; benchmark runs come through ReportRuns, which reduces each to a
 * name, a place and a value for add_repetition, where runs of the same name merge into one figure.
 * Both writers go through sorted() and match goals to figures by name, fetching baselines with
 * find. Ratios are worked out only then, so the figures must be complete before writing.
 */
#include "report.h"

#include <algorithm>
#include <cmath>

namespace bench {

void Results::add(const std::string& name, double value, const std::string& unit, double order) {
  if (order < 0) order = last_order_ + 1;
  // Keeps the greatest place so far: after places 1 and 5.002, a figure added without one gets
  // 6.002.
  last_order_ = std::max(last_order_, order);
  figures_.push_back({name, value, unit, order, {}});
}

std::vector<Figure> Results::sorted() const {
  std::vector<Figure> out = figures_;
  // The stable sort leaves figures with equal places in the order they were added.
  std::stable_sort(out.begin(), out.end(),
                   [](const Figure& a, const Figure& b) { return a.order < b.order; });
  return out;
}

void Results::add_repetition(const std::string& name, double value, const std::string& unit,
                             double order) {
  for (auto& f : figures_) {
    if (f.name != name) continue;
    f.samples.push_back(value);
    // The median is taken on a sorted copy, so samples stay in order of arrival. Samples 7, 5, 9
    // give 7; a fourth of 6 gives 5, 6, 7, 9 and the mean of the middle two, 6.5.
    std::vector<double> v = f.samples;
    std::sort(v.begin(), v.end());
    size_t mid = v.size() / 2;
    f.value = v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
    return;
  }
  add(name, value, unit, order);
  // The first value has to be a sample too, or the next repetition's median would leave it out.
  // Unit and place stay as this first call set them.
  figures_.back().samples.push_back(value);
}

// The pointer leads into figures_, so adding another figure may invalidate it.
const Figure* Results::find(const std::string& name) const {
  for (const auto& f : figures_)
    if (f.name == name) return &f;
  return nullptr;
}

void CollectingReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const auto& run : runs) {
    // Failed runs carry no usable time, and the library's aggregate rows are skipped because the
    // median is formed here from the single repetitions.
    if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
    // "insert/lkup/iterations:300/real_time" is shown as "insert/lkup".
    std::string name;
    std::string full = run.benchmark_name();
    size_t start = 0;
    while (start <= full.size()) {
      size_t slash = full.find('/', start);
      // For the last part slash is npos, and substr cuts the huge count to the end of the string.
      std::string part = full.substr(start, slash - start);
      if (part.rfind("iterations:", 0) != 0 && part != "real_time")
        name += (name.empty() ? "" : "/") + part;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    // The adjusted time is per iteration in the run's own unit; the multipliers are units per
    // second. A time of 2.5 us becomes 2.5 * 1e9 / 1e6 = 2500 ns.
    double ns = run.GetAdjustedRealTime() *
                benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                benchmark::GetTimeUnitMultiplier(run.time_unit);
    // Fixed at the first row kept, so benchmark rows follow the figures already there. With four
    // of them base_ is 5, and family 2, instance 3 gets place 7.003, whatever order the runs
    // arrive in.
    if (base_ < 0) base_ = results_.figures().size() + 1.0;
    double order = base_ + double(run.family_index) + double(run.per_family_instance_index) / 1000;
    auto rate = run.counters.find("ops/s");
    if (rate != run.counters.end())
      results_.add_repetition(name, rate->second.value, "ops/s", order);
    else
      results_.add_repetition(name, ns, "ns/op", order);
  }
}

namespace {

// From 100000 up the decimal is dropped: 123456.7 prints as 123457, while 12.34 prints as 12.3.
std::string format_value(double v, const std::string& unit) {
  char buf[64];
  if (std::fabs(v) >= 100000)
    std::snprintf(buf, sizeof buf, "%.0f %s", v, unit.c_str());
  else
    std::snprintf(buf, sizeof buf, "%.1f %s", v, unit.c_str());
  return buf;
}

std::string format_goal(const Goal& g) {
  if (g.limit <= 0) return "-";  // shown for orientation, no goal
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %g", g.at_most ? "<=" : ">=", g.limit);
  return buf;
}

bool met(const Goal& g, double ratio) {
  if (g.limit <= 0) return true;
  return g.at_most ? ratio <= g.limit : ratio >= g.limit;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string json_number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

}  // namespace

void Results::print_table(FILE* out, const std::vector<Goal>& goals) const {
  std::fprintf(out, "%-34s %16s  %-30s %16s %8s  %-8s %s\n", "measure", "value", "compared with",
               "its value", "ratio", "goal", "met");
  int met_count = 0, goal_count = 0;
  // A baseline is shown beside the rows compared with it, not on its own.
  auto shown_beside = [&](const Figure& f) {
    bool beside = false;
    for (const auto& g : goals) {
      if (g.row == f.name) return false;  // it has comparisons of its own
      // A baseline is hidden only if a row compared with it was measured; otherwise its value
      // would appear nowhere.
      if (g.baseline == f.name && find(g.row)) beside = true;
    }
    return beside;
  };
  for (const auto& f : sorted()) {
    if (shown_beside(f)) continue;
    bool first = true;
    // Prints the name and value on a figure's first line and blanks on the others, so several
    // comparisons read as one block. Since it clears first, that flag also tells later whether a
    // line was printed.
    auto head = [&] {
      std::string v = format_value(f.value, f.unit);
      std::fprintf(out, "%-34s %16s", first ? f.name.c_str() : "", first ? v.c_str() : "");
      first = false;
    };
    for (const auto& g : goals) {
      if (g.row != f.name) continue;
      bool ok;
      if (g.baseline.empty()) {  // a goal on the figure itself
        ok = met(g, f.value);
        head();
        std::fprintf(out, "  %-30s %16s %8s  %-8s %s\n", "(absolute)", "", "",
                     format_goal(g).c_str(), ok ? "yes" : "NO");
      } else {
        const Figure* b = find(g.baseline);
        // Without a baseline, or with one of 0, there is no ratio; the goal is then left out of
        // the totals too.
        if (!b || b->value == 0) continue;
        double ratio = f.value / b->value;
        ok = met(g, ratio);
        head();
        std::fprintf(out, "  %-30s %16s %8.2f  %-8s %s\n", b->name.c_str(),
                     format_value(b->value, b->unit).c_str(), ratio, format_goal(g).c_str(),
                     g.limit <= 0 ? ""
                     : ok         ? "yes"
                                  : "NO");
      }
      if (g.limit <= 0) continue;
      ++goal_count;
      met_count += ok;
    }
    // No comparison was printed, so the figure gets a line of its own.
    if (first) {
      head();
      std::fprintf(out, "\n");
    }
  }
  std::fprintf(out, "goals met: %d of %d\n", met_count, goal_count);
}

bool Results::write_json(const std::string& path, const std::vector<Goal>& goals) const {
  FILE* out = std::fopen(path.c_str(), "w");
  if (!out) return false;
  std::fprintf(out, "[\n");
  bool any = false;
  // Writes one object: g without b is a goal on the value itself, both together a comparison,
  // neither a plain figure. The comma goes before each object but the first, so none trails at the
  // end.
  auto row = [&](const Figure& f, const Figure* b, const Goal* g) {
    std::fprintf(out, "%s  {\"name\": %s, \"value\": %s, \"unit\": %s", any ? ",\n" : "",
                 json_string(f.name).c_str(), json_number(f.value).c_str(),
                 json_string(f.unit).c_str());
    if (f.unit == "ns/op") std::fprintf(out, ", \"ns_per_op\": %s", json_number(f.value).c_str());
    if (g && !b) {
      std::fprintf(out, ", \"baseline\": null, \"goal\": %s, \"met\": %s",
                   json_string(format_goal(*g)).c_str(), met(*g, f.value) ? "true" : "false");
    } else if (b && g) {
      double ratio = f.value / b->value;
      std::fprintf(out,
                   ", \"baseline\": %s, \"baseline_value\": %s, "
                   "\"baseline_unit\": %s",
                   json_string(b->name).c_str(), json_number(b->value).c_str(),
                   json_string(b->unit).c_str());
      if (b->unit == "ns/op")
        std::fprintf(out, ", \"baseline_ns_per_op\": %s", json_number(b->value).c_str());
      if (g->limit <= 0)
        std::fprintf(out, ", \"ratio\": %s, \"goal\": null, \"met\": null",
                     json_number(ratio).c_str());
      else
        std::fprintf(out, ", \"ratio\": %s, \"goal\": %s, \"met\": %s", json_number(ratio).c_str(),
                     json_string(format_goal(*g)).c_str(), met(*g, ratio) ? "true" : "false");
    } else {
      std::fprintf(out, ", \"baseline\": null, \"goal\": null");
    }
    std::fprintf(out, "}");
    any = true;
  };
  for (const auto& f : sorted()) {
    bool paired = false;
    for (const auto& g : goals) {
      if (g.row != f.name) continue;
      const Figure* b = g.baseline.empty() ? nullptr : find(g.baseline);
      // Skips comparisons that have no ratio, as the table does. If this leaves none, paired stays
      // false and the figure is still written once.
      if (!g.baseline.empty() && (!b || b->value == 0)) continue;
      row(f, b, &g);
      paired = true;
    }
    if (!paired) row(f, nullptr, nullptr);
  }
  std::fprintf(out, "\n]\n");
  // Buffered output may fail only when flushed, so the result of fclose counts as well.
  return std::fclose(out) == 0;
}

}  // namespace bench
