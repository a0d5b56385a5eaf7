// Collects every figure of a run (Google Benchmark's rows and the one-shot
// measurements), pairs each measured row with its baselines and prints the
// table of values, ratios and goals, or writes it as JSON.
#ifndef LKUP_BENCH_REPORT_H
#define LKUP_BENCH_REPORT_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace bench {

struct Figure {
  std::string name;
  double value;
  std::string unit;  // "ns/op" for benchmark rows
  double order;      // place in the table
  std::vector<double> samples;  // the repetitions a row's value is the median of
};

struct Goal {
  std::string row;
  std::string baseline;  // empty: the goal is on the row's own value
  bool at_most;          // ratio <= limit, else ratio >= limit
  double limit;          // 0: a comparison for orientation, no goal
};

class Results {
 public:
  // order < 0: after every figure added so far.
  void add(const std::string& name, double value, const std::string& unit, double order = -1);
  // Adds one repetition of a row: its value is the median of all its
  // repetitions so far (the same for a row and its baselines, so a busy
  // moment of the machine counts as little on either side).
  void add_repetition(const std::string& name, double value, const std::string& unit,
                      double order);
  const Figure* find(const std::string& name) const;
  const std::vector<Figure>& figures() const { return figures_; }

  void print_table(FILE* out, const std::vector<Goal>& goals) const;
  bool write_json(const std::string& path, const std::vector<Goal>& goals) const;

 private:
  std::vector<Figure> sorted() const;
  std::vector<Figure> figures_;
  double last_order_ = 0;
};

// Google Benchmark's console output (progress, on stderr) plus a copy of
// every row, placed in the table in the order the rows were registered
// (repetitions may run interleaved at random), and every repetition of
// every row into the results: real time per iteration in ns, or for a
// benchmark that counts "ops/s" (the thread rows) that rate.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  explicit CollectingReporter(Results& results) : ConsoleReporter(OO_None), results_(results) {}
  void ReportRuns(const std::vector<Run>& runs) override;

 private:
  Results& results_;
  double base_ = -1;  // the table place of the first benchmark row
};

}  // namespace bench

#endif
