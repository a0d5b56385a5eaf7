/*
 * Serves keyed reads from three sorted arrays that refer back to the caller's records. The
 * constructor builds and sorts them once; seek finds a position by binary search, next moves one
 * entry on, and both pass it to finish, which copies the bytes out and stores the position in the
 * cursor. The records are held by reference, so they must outlive the store.
 */
#include "sorted_vector_store.h"

#include <algorithm>
#include <cstring>

namespace bench {

SortedVectorStore::SortedVectorStore(const RecordSet& records) : records_(records) {
  for (int key = 0; key < 3; ++key) {
    auto& index = index_[key];
    index.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i)
      index.push_back({index_key_of_record(key, records[i]), static_cast<uint32_t>(i)});
    // Equal keys fall back to the record number, so duplicates are read in input order.
    std::sort(index.begin(), index.end(), [](const Entry& a, const Entry& b) {
      int c = a.key.compare(b.key);
      return c != 0 ? c < 0 : a.record < b.record;
    });
  }
}

int16_t SortedVectorStore::finish(Cursor& c, int key, size_t pos, unsigned char* data,
                                  uint32_t* data_length, unsigned char* key_out) {
  std::string_view rec = records_[index_[key][pos].record];
  uint32_t n = static_cast<uint32_t>(rec.size());
  if (n > *data_length) n = *data_length;
  std::memcpy(data, rec.data(), n);
  *data_length = n;
  // Taken from the whole record, so the key is complete even when data was cut short.
  std::memcpy(key_out, rec.data() + kKeys[key].offset, kKeys[key].length);
  c.key = key;
  c.pos = pos;
  return 0;
}

int16_t SortedVectorStore::seek(Cursor& c, int key, const unsigned char* key_buffer, bool ge,
                                unsigned char* data, uint32_t* data_length,
                                unsigned char* key_out) {
  std::string ik = index_key(key, key_buffer);
  const auto& index = index_[key];
  // With keys A, C, C a search for B stops at position 1: with ge it returns the first C, without
  // it 4.
  auto it = std::lower_bound(index.begin(), index.end(), ik,
                             [](const Entry& e, const std::string& k) { return e.key < k; });
  if (it == index.end()) return ge ? 9 : 4;
  if (!ge && it->key != ik) return 4;
  return finish(c, key, static_cast<size_t>(it - index.begin()), data, data_length, key_out);
}

int16_t SortedVectorStore::next(Cursor& c, int key, unsigned char* data, uint32_t* data_length,
                                unsigned char* key_out) {
  if (c.key < 0) return 8;
  if (c.key != key) return 7;
  // The cursor stays on the last entry, so calling again returns 9 again.
  if (c.pos + 1 >= index_[key].size()) return 9;
  return finish(c, key, c.pos + 1, data, data_length, key_out);
}

}  // namespace bench
