#include "entry_records.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "export_format.h"
#include "rm_protocol.h"

namespace bench {

void RecordSet::add(std::string_view record) {
  offsets_.push_back(arena_.size());
  arena_.append(record);
}

void fold_key0(unsigned char* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (rm_is_sjis_lead_byte(bytes[i])) {
      ++i;  // the trail byte is part of the character, never a letter
    } else if (bytes[i] >= 'a' && bytes[i] <= 'z') {
      bytes[i] = static_cast<unsigned char>(bytes[i] - 'a' + 'A');
    }
  }
}

std::string index_key(int key_number, const unsigned char* key_bytes) {
  size_t len = rm_trimmed_length(key_bytes, kKeys[key_number].length);
  std::string key(reinterpret_cast<const char*>(key_bytes), len);
  if (key_number == 0) fold_key0(reinterpret_cast<unsigned char*>(key.data()), key.size());
  return key;
}

bool read_export_file(const std::string& path, RecordSet& out, std::string& error) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  lkup_tool::ExportReader reader(in);
  std::string record, why;
  lkup_tool::ExportReader::Result got;
  while ((got = reader.next(record, why)) == lkup_tool::ExportReader::kRecord) out.add(record);
  std::fclose(in);
  if (got == lkup_tool::ExportReader::kBad) {
    error = path + ": record " + std::to_string(reader.record_number()) + ": " + why;
    return false;
  }
  return true;
}

bool write_export_file(const std::string& path, const RecordSet& records) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string line = lkup_tool::format_export_record(records[i]);
    std::fwrite(line.data(), 1, line.size(), f);
  }
  return std::fclose(f) == 0;
}

namespace {

uint64_t mix(uint64_t x) {  // splitmix64's finaliser
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

struct Rng {
  uint64_t state;
  uint64_t next() { return state = mix(state); }
  unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
};

void put_kanji(Rng& r, std::string& s) {
  // Level-1 and level-2 kanji rows: leads 0x89-0x9F and 0xE0-0xEA.
  unsigned lead = r.below(34);
  lead = lead < 23 ? 0x89 + lead : 0xE0 + (lead - 23);
  unsigned trail = 0x40 + r.below(188);
  if (trail >= 0x7F) ++trail;  // 0x7F is never a trail byte
  s.push_back(static_cast<char>(lead));
  s.push_back(static_cast<char>(trail));
}
void put_hiragana(Rng& r, std::string& s) {
  s.push_back('\x82');
  s.push_back(static_cast<char>(0x9F + r.below(83)));
}
void put_katakana(Rng& r, std::string& s) {
  unsigned trail = 0x40 + r.below(86);
  if (trail >= 0x7F) ++trail;
  s.push_back('\x83');
  s.push_back(static_cast<char>(trail));
}
void put_ascii(Rng& r, std::string& s) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  s.push_back(kChars[r.below(sizeof kChars - 1)]);
}

// The text of distinct-text number j: mostly kanji and katakana words of a
// few characters, as in a Japanese word list, some kana endings, a few
// Latin-letter words (in both cases, so the case fold matters).
std::string synthetic_text(uint64_t j) {
  Rng r{mix(j ^ 0x5EEDF00Dull)};
  static const unsigned kLengths[] = {1, 2, 2, 2, 3, 3, 3, 4,  4,  4,
                                      5, 5, 6, 6, 7, 8, 9, 10, 11, 12};
  unsigned chars = kLengths[r.below(sizeof kLengths / sizeof kLengths[0])];
  unsigned script = r.below(100);
  std::string s;
  for (unsigned c = 0; c < chars; ++c) {
    if (script < 45) {
      put_kanji(r, s);
    } else if (script < 70) {
      put_katakana(r, s);
    } else if (script < 85) {
      put_hiragana(r, s);
    } else if (script < 95) {
      if (c + 1 < chars || c == 0)
        put_kanji(r, s);
      else
        put_hiragana(r, s);
    } else {
      put_ascii(r, s);
    }
  }
  return s;
}

// The Luhn check digit of a string of digits.
char luhn(const char* digits, size_t n) {
  unsigned sum = 0;
  bool twice = true;
  for (size_t i = n; i-- > 0; twice = !twice) {
    unsigned d = static_cast<unsigned>(digits[i] - '0');
    if (twice && (d *= 2) > 9) d -= 9;
    sum += d;
  }
  return static_cast<char>('0' + (10 - sum % 10) % 10);
}

}  // namespace

void synthetic_record(uint64_t i, uint64_t n, std::string& out) {
  // The dictionary has 325,872 distinct texts among 392,127 entries.
  uint64_t distinct = std::max<uint64_t>(1, n * 325872 / 392127);
  uint64_t j = i < distinct ? i : mix(i) % distinct;
  out.assign(kFixedLength, '\0');
  std::string text = synthetic_text(j);
  std::memcpy(out.data(), text.data(), text.size());
  // Kind codes weighted like the dictionary's parts of speech, each with
  // its name in CP932 for the variable part.
  struct Kind {
    char code;
    const char* name;
  };
  static const Kind kKinds[] = {
      {'N', "\x96\xbc\x8e\x8c"}, {'N', "\x96\xbc\x8e\x8c"},         {'N', "\x96\xbc\x8e\x8c"},
      {'N', "\x96\xbc\x8e\x8c"}, {'N', "\x96\xbc\x8e\x8c"},         {'N', "\x96\xbc\x8e\x8c"},
      {'V', "\x93\xae\x8e\x8c"}, {'A', "\x8c\x60\x97\x65\x8e\x8c"}, {'D', "\x95\x9b\x8e\x8c"},
      {'S', "\x8b\x4c\x8d\x86"}, {'P', "\x8f\x95\x8e\x8c"}};
  const Kind& kind = kKinds[mix(i * 7 + 1) % (sizeof kKinds / sizeof *kKinds)];
  out[kKindOffset] = kind.code;
  // Bytes 202-211 as the dictionary's converter writes them: the 7-digit
  // id, "00" (the character 0 that the key-1 and key-2 lookups append, so
  // every entry is found by both) and the id's check digit.
  char id[16];
  std::snprintf(id, sizeof id, "%07llu", static_cast<unsigned long long>((i + 1) % 10000000));
  std::memcpy(out.data() + 202, id, 7);
  out[209] = '0';
  out[210] = '0';
  out[211] = luhn(id, 7);
  // The variable part: part of speech, subdivisions, base form and a
  // reading, comma-separated, as in the dictionary's word list.
  Rng r{mix(j ^ 0xBEEFull)};
  std::string reading;
  for (unsigned c = 2 + r.below(5); c > 0; --c) put_katakana(r, reading);
  out += kind.name;
  out += ",\x88\xea\x94\xca,*,*,*,*,";  // ,一般,*,*,*,*,
  out += text;
  out += "," + reading + "," + reading;
}

RecordSet synthetic_set(uint64_t n) {
  RecordSet set;
  std::string rec;
  for (uint64_t i = 0; i < n; ++i) {
    synthetic_record(i, n, rec);
    set.add(rec);
  }
  return set;
}

RecordSet in_id_order(const RecordSet& in) {
  std::vector<size_t> order(in.size());
  std::iota(order.begin(), order.end(), size_t{0});
  auto id = [&](size_t i) {
    std::string_view r = in[i];
    return r.size() >= 209 ? r.substr(202, 7) : std::string_view();
  };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return id(a) < id(b); });
  RecordSet out;
  for (size_t i : order) out.add(in[i]);
  return out;
}

}  // namespace bench
