/*
 * Turns records into lookup keys for the benchmark rows and names the scale files. Both probe
 * makers go through probe_of: one draws records at random from the data set, the other regenerates
 * synthetic ones by index.
 */
#include "harness.h"

#include <cstring>

namespace bench {

Probe probe_of(std::string_view record, size_t index) {
  // Zeroing ends each char field with a NUL and leaves part2 and part3 empty for records under 210
  // bytes.
  Probe p{};
  size_t text_len = 0;
  while (text_len < kKey0Length && text_len < record.size() && record[text_len] != '\0') ++text_len;
  p.text.assign(record.data(), text_len);
  p.code[0] = p.part1[0] = record.size() > kKindOffset ? record[kKindOffset] : 0;
  if (record.size() >= 210) {
    std::memcpy(p.part2, record.data() + 202, 7);
    p.part3[0] = record[209];
  }
  p.record = index;
  return p;
}

Probes make_probes(const RecordSet& records, size_t count, uint64_t seed) {
  Probes probes;
  if (records.size() == 0) return probes;
  // The seed must not be 0: xorshift would stay at 0 and draw only record 0.
  uint64_t x = seed;
  auto next = [&x] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;  // xorshift64
    return x;
  };
  // Keys 1 and 2 end in the character 0 that the lookups append, so only
  // records with a '0' there can be found by them: sample more to get them.
  for (size_t tries = 0; tries < count * 64; ++tries) {
    size_t i = static_cast<size_t>(next() % records.size());
    std::string_view r = records[i];
    Probe p = probe_of(r, i);
    bool parts_ok = r.size() >= 211 && p.part1[0] && std::strlen(p.part2) == 7 && p.part3[0];
    if (probes.by_text.size() < count) probes.by_text.push_back(p);
    if (parts_ok && r[209] == '0' && probes.by_key1.size() < count) probes.by_key1.push_back(p);
    if (parts_ok && r[210] == '0' && probes.by_key2.size() < count) probes.by_key2.push_back(p);
    // If the tries run out first, the key 1 and key 2 lists stay short or even empty.
    if (probes.by_text.size() == count && probes.by_key1.size() == count &&
        probes.by_key2.size() == count)
      break;
  }
  return probes;
}

std::string scale_name(uint64_t n) {
  // Millions go first, since 4000000 also divides by 1000; 1500000 gives "1500k".
  if (n % 1000000 == 0) return std::to_string(n / 1000000) + "M";
  if (n % 1000 == 0) return std::to_string(n / 1000) + "k";
  return std::to_string(n);
}

std::string scale_path(const Options& o, uint64_t n, const char* kind) {
  // Bump when synthetic_record or a store's stored form changes.
  constexpr int kVersion = 3;
  return o.data_dir + "/scale-" + std::to_string(n) + "-v" + std::to_string(kVersion) + "." + kind;
}

std::vector<Probe> scale_probes(uint64_t n) {
  std::vector<Probe> probes;
  std::string rec;
  // For n = 100000 the step is 24, giving 4167 probes; below 4096 it is 1.
  uint64_t step = n / 4096 ? n / 4096 : 1;
  for (uint64_t i = 0; i < n; i += step) {
    // Scatters neighbouring steps: with n = 100000, i = 0 picks 12345 and i = 24 picks 70609.
    uint64_t pick = (i * 2654435761u + 12345) % n;
    synthetic_record(pick, n, rec);
    probes.push_back(probe_of(rec, pick));
  }
  return probes;
}

}  // namespace bench
