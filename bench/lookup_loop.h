// lookup_loop.h - the benchmark rows' loops, call after call of one lookup,
// for the programs that count or time them outside Google Benchmark.
#ifndef LKUP_BENCH_LOOKUP_LOOP_H
#define LKUP_BENCH_LOOKUP_LOOP_H

#include <stdexcept>
#include <string>

#include "entry_records.h"
#include "harness.h"

namespace bench {

// The probes of a benchmark run whose data directory is dir, drawn as the
// benchmark draws them from the entries its set-up dumped.
inline Probes probes_of_run(const std::string& dir) {
  RecordSet dumped;
  std::string error;
  if (!read_export_file(dir + "/tool-load.export", dumped, error))
    throw std::runtime_error(dir + "/tool-load.export: " + error);
  return make_probes(in_id_order(dumped), 1 << 16, 7);
}

// The loops of the benchmark's rows (harness.h, register_lookup): calls
// lookups of kind op on api, from probe i on (i: where the next call
// would go on).  What callgrind counts (bench/call_counts.sh), so never
// inlined; the number of lookups that found their record.
template <class Api>
__attribute__((noinline)) long run(Api& api, const std::string& op, const Probes& p, long calls,
                                   size_t& i) {
  unsigned char data[kReadLength];
  long found = 0;
  if (op == "find1_first" || op == "find3_first" || op == "find5") {
    for (long n = 0; n < calls; ++n) {
      const Probe& q = cycle(p.by_text, i);
      found += op[4] == '1'   ? api.find1_first(q.text.c_str(), q.code, data)
               : op[4] == '3' ? api.find3_first(q.text.c_str(), q.code, data)
                              : api.find5(q.text.c_str(), q.code);
    }
  } else if (op == "find1_next" || op == "find3_next") {
    const Probe& q = cycle(p.by_text, i);
    const bool one = op[4] == '1';
    one ? api.find1_first(q.text.c_str(), q.code, data)
        : api.find3_first(q.text.c_str(), q.code, data);
    for (long n = 0; n < calls; ++n) {
      int r = one ? api.find1_next(q.text.c_str(), q.code, data)
                  : api.find3_next(q.text.c_str(), q.code, data);
      if (r < 0) api.find1_first("", q.code, data);
      found += r;
    }
  } else if (op == "find4") {
    for (long n = 0; n < calls; ++n) {
      const Probe& q = cycle(p.by_key1, i);
      found += api.find4(q.part1, q.part2, data);
    }
  } else if (op == "find6_first") {
    for (long n = 0; n < calls; ++n) {
      const Probe& q = cycle(p.by_key2, i);
      found += api.find6_first(q.part1, q.part2, q.part3, data);
    }
  } else if (op == "find6_next") {
    const Probe* q = &cycle(p.by_key2, i);
    api.find6_first(q->part1, q->part2, q->part3, data);
    for (long n = 0; n < calls; ++n) {
      int r = api.find6_next(q->part1, q->part2, q->part3, data);
      if (r < 0) {
        q = &cycle(p.by_key2, i);
        api.find6_first(q->part1, q->part2, q->part3, data);
      }
      found += r;
    }
  } else {
    throw std::invalid_argument("unknown lookup " + op);
  }
  return found;
}

}  // namespace bench

#endif  // LKUP_BENCH_LOOKUP_LOOP_H
