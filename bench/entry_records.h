// Entry records for the benchmarks: the record layout of the entry file,
// the key bytes each index is built from, and the data sets (read from the
// record manager's export format, or made by a synthetic generator).
#ifndef LKUP_BENCH_ENTRY_RECORDS_H
#define LKUP_BENCH_ENTRY_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

constexpr size_t kFixedLength = 215;
constexpr size_t kKey0Length = 201;
constexpr size_t kKindOffset = 201;
constexpr size_t kKeyBufferSize = 300;
constexpr uint32_t kReadLength = 3925;

struct KeySpec {
  size_t offset;
  size_t length;
};
constexpr KeySpec kKeys[3] = {{0, 201}, {201, 9}, {201, 10}};

// Records kept end to end in one arena, in insertion order.
class RecordSet {
 public:
  void add(std::string_view record);
  size_t size() const { return offsets_.size(); }
  std::string_view operator[](size_t i) const {
    size_t end = i + 1 < offsets_.size() ? offsets_[i + 1] : arena_.size();
    return std::string_view(arena_).substr(offsets_[i], end - offsets_[i]);
  }
  size_t bytes() const { return arena_.size(); }

 private:
  std::string arena_;
  std::vector<size_t> offsets_;
};

// The bytes an index orders by: the key's fixed-length bytes with trailing
// NULs trimmed (rm_trimmed_length; that keeps the order), key 0 case-folded.
std::string index_key(int key_number, const unsigned char* key_bytes);
inline std::string index_key_of_record(int key_number, std::string_view rec) {
  return index_key(key_number,
                   reinterpret_cast<const unsigned char*>(rec.data()) + kKeys[key_number].offset);
}

// Folds ASCII a-z to upper case in place, never touching the second byte of
// a Shift-JIS double-byte character.
void fold_key0(unsigned char* bytes, size_t length);

// Reads the record manager's sequential export format (decimal length,
// comma, record bytes, CR LF; an optional Ctrl-Z at the end) with the
// tool's reader.  Returns false with a message on malformed input.
bool read_export_file(const std::string& path, RecordSet& out, std::string& error);

// Synthetic records of the dictionary's shape: a CP932 text of 1 to 12
// characters (about one record in six repeats an earlier text), a kind
// code, bytes 202-211 as the dictionary's converter writes them (7-digit
// id, "00", check digit) and a variable part like the word list's (part of
// speech, base form, reading).  Record i of a set of n is a pure function
// of (i, n), so large sets need not be held in memory.
void synthetic_record(uint64_t i, uint64_t n, std::string& out);
RecordSet synthetic_set(uint64_t n);

// Writes records in the export format (for loading with the tool), as the
// tool writes them.
bool write_export_file(const std::string& path, const RecordSet& records);

// The set in the order of its ids (bytes 202-208): for the dictionary, the
// order of its word list, in which the tool loads it.
RecordSet in_id_order(const RecordSet& in);

}  // namespace bench

#endif
