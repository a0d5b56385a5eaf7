// The limit for a lookup: the same records in memory, one sorted vector of
// (index key, record number) per key, searched by binary search.  A read
// copies the record and the key's bytes out, as every other store does.
#ifndef LKUP_BENCH_SORTED_VECTOR_STORE_H
#define LKUP_BENCH_SORTED_VECTOR_STORE_H

#include <cstdint>
#include <string>
#include <vector>

#include "entry_records.h"

namespace bench {

class SortedVectorStore {
 public:
  struct Cursor {
    int key = -1;
    size_t pos = 0;
  };

  explicit SortedVectorStore(const RecordSet& records);

  void open_cursor(Cursor&) {}
  void close_cursor(Cursor&) {}
  int16_t seek(Cursor& c, int key, const unsigned char* key_buffer, bool ge, unsigned char* data,
               uint32_t* data_length, unsigned char* key_out);
  int16_t next(Cursor& c, int key, unsigned char* data, uint32_t* data_length,
               unsigned char* key_out);

 private:
  struct Entry {
    std::string key;
    uint32_t record;
  };
  int16_t finish(Cursor& c, int key, size_t pos, unsigned char* data, uint32_t* data_length,
                 unsigned char* key_out);

  const RecordSet& records_;
  std::vector<Entry> index_[3];
};

}  // namespace bench

#endif
