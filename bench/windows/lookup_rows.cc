// The Windows rows of the benchmark: the same program built for Linux
// (over liblkup and librecmgr) and for Windows (over lkup.dll and our
// w3btrv7.dll, run under Wine), on the same entries, so that run.sh can
// set the two side by side.  It loads the entries into a new file (in
// transactions of 1,000), then times, each over the same sample of
// entries: LKUP_Find1_first by text and kind, LKUP_Find1_next one step
// along key 0, LKUP_Find4 by kind and id, and single inserts (each its
// own commit; the median of 400, and their mean).  Prints one line a
// row: NAME NANOSECONDS-PER-CALL.
//
//   lookup_rows ENTRIES FILE [ENTRIES-TO-LOAD]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lkup.h"
#include "recmgr.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
  std::string text, kind, id;
  std::vector<char> record;
};

// An entry of the input, already in CP932 (run.sh converts it), so both
// systems store the same bytes.
bool Parse(const std::string& line, Entry* e) {
  size_t a = line.find('\t'), b = a == std::string::npos ? a : line.find('\t', a + 1),
         c = b == std::string::npos ? b : line.find('\t', b + 1);
  if (c == std::string::npos) return false;
  e->text = line.substr(0, a);
  e->kind = line.substr(a + 1, b - a - 1);
  const std::string rest = line.substr(b + 1, c - b - 1);
  const std::string variable = line.substr(c + 1);
  if (e->text.empty() || e->text.size() > ENTRY_KEY_LENGTH || e->kind.size() != 1 ||
      rest.size() < 7 || rest.size() > 13)
    return false;
  e->id = rest.substr(0, 7);
  e->record.assign(ENTRY_FIXED_LENGTH, '\0');
  std::memcpy(e->record.data(), e->text.data(), e->text.size());
  e->record[ENTRY_KIND_OFFSET] = e->kind[0];
  std::memcpy(e->record.data() + ENTRY_KIND_OFFSET + 1, rest.data(), rest.size());
  e->record.insert(e->record.end(), variable.begin(), variable.end());
  return true;
}

int16_t Transaction(uint16_t op) {
  uint32_t length = 0;
  char key[1] = {0};
  return BTRCALL(op, nullptr, nullptr, &length, key, 0, 0);
}

template <typename F>
double NsPerCall(size_t calls, F f) {
  const Clock::time_point start = Clock::now();
  for (size_t i = 0; i < calls; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / double(calls);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const size_t to_load = argc > 3 ? size_t(std::atol(argv[3])) : 100000;
  std::FILE* in = std::fopen(argv[1], "rb");
  if (in == nullptr) return 2;
  std::vector<Entry> entries;
  char buf[8192];
  while (entries.size() < to_load && std::fgets(buf, sizeof buf, in)) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    Entry e;
    if (Parse(line, &e)) entries.push_back(std::move(e));
  }
  std::fclose(in);
  if (entries.size() < 100) return 2;
  const char* file = argv[2];
  if (LKUP_Create(file) != 0) return 1;
  PositionBlock block = {};
  if (LKUP_Open(file, &block) != 0) return 1;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i % 1000 == 0) Transaction(RM_OP_BEGIN_TRANSACTION);
    if (LKUP_Insert(&block, entries[i].record.data(), uint32_t(entries[i].record.size())) != 0)
      return 1;
    if (i % 1000 == 999 || i + 1 == entries.size()) Transaction(RM_OP_END_TRANSACTION);
  }
  // A sample spread over the file, the same on both systems.
  std::vector<const Entry*> sample;
  for (size_t i = 0; i < entries.size(); i += entries.size() / 2000 + 1)
    sample.push_back(&entries[i]);
  static char data[READ_DATA_LENGTH];
  const size_t rounds = 5;
  int misses = 0;
  const double first = NsPerCall(sample.size() * rounds, [&](size_t i) {
    const Entry& e = *sample[i % sample.size()];
    misses += LKUP_Find1_first(&block, e.text.c_str(), e.kind.c_str(), data) == LOOKUP_FAILURE;
  });
  LKUP_Find1_first(&block, "", "N", data);
  const double next = NsPerCall(sample.size() * rounds, [&](size_t) {
    if (LKUP_Find1_next(&block, "", "N", data) == LOOKUP_FAILURE)
      LKUP_Find1_first(&block, "", "N", data);
  });
  const double find4 = NsPerCall(sample.size() * rounds, [&](size_t i) {
    const Entry& e = *sample[i % sample.size()];
    misses += LKUP_Find4(&block, e.kind.c_str(), e.id.c_str(), data) != LOOKUP_MATCH;
  });
  // Each insert timed on its own: the median, and the mean.  A commit waits
  // for the disk and (under Wine) for the Wine server's process; on a busy
  // machine a few of them wait for a CPU or the disk many times longer than
  // the rest, which the mean carries and the median leaves out.
  const size_t inserts = 400;
  std::vector<double> each(inserts);
  double total = 0;
  for (size_t i = 0; i < inserts; ++i) {
    const Entry& e = *sample[i % sample.size()];
    each[i] = NsPerCall(1, [&](size_t) {
      misses += LKUP_Insert(&block, e.record.data(), uint32_t(e.record.size())) != 0;
    });
    total += each[i];
  }
  std::nth_element(each.begin(), each.begin() + inserts / 2, each.end());
  const double insert = each[inserts / 2], insert_mean = total / double(inserts);
  LKUP_Close(&block);
  LKUP_Stop();
  std::printf(
      "LKUP_Find1_first %.0f\nLKUP_Find1_next %.0f\nLKUP_Find4 %.0f\nsingle_insert %.0f\n"
      "single_insert_mean %.0f\n",
      first, next, find4, insert, insert_mean);
  std::fprintf(stderr, "%zu entries, %zu sampled, %d failed calls\n", entries.size(), sample.size(),
               misses);
  return misses == 0 ? 0 : 1;
}
