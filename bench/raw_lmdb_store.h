// The baseline: the entry file's layout written by hand on raw LMDB, the
// best this storage can do.  Named databases "records" (8-byte big-endian
// insertion counter -> record, NUL runs compressed as the record manager
// stores them) and "key0".."key2" (index key -> record ids, MDB_DUPSORT |
// MDB_DUPFIXED, so duplicates keep insertion order).  A read
// renews a reset read transaction, positions one cursor and fetches the
// record, as the record manager must between two calls.
#ifndef LKUP_BENCH_RAW_LMDB_STORE_H
#define LKUP_BENCH_RAW_LMDB_STORE_H

#include <lmdb.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "entry_records.h"

namespace bench {

class RawLmdbStore {
 public:
  struct Cursor {
    // Keep one read transaction for the cursor's life instead of renewing
    // one per call; a get next then steps from where the cursor is.
    bool hold = false;
    MDB_txn* txn = nullptr;
    MDB_cursor* cursor[3] = {nullptr, nullptr, nullptr};
    int key = -1;           // key of the current position, -1: none
    std::string key_bytes;  // index key of the current record
    uint64_t id = 0;        // its record id (big-endian bytes)
  };

  ~RawLmdbStore() { close(); }

  // Creates the file at path (replacing it) and loads records in one
  // transaction; returns the wall time of the load in nanoseconds.
  double create(const std::string& path, const RecordSet& records);
  // The same for n records made by record(i, out).
  double create(const std::string& path, uint64_t n,
                const std::function<void(uint64_t, std::string&)>& record);
  // LMDB's fastest load of the same records: one transaction, the records
  // and then each index put in key order with MDB_APPEND (MDB_APPENDDUP
  // for a key's later ids), so every page comes out full.
  double create_appended(const std::string& path, const RecordSet& records);
  // map_size: the map's size (a large one by default; a tool that cannot
  // map as much, valgrind's, asks for less).
  void open(const std::string& path, size_t map_size = size_t{64} << 30);
  void close();
  // Pages in use (up to the last one written), in bytes.
  uint64_t used_bytes() const;

  void open_cursor(Cursor& c);
  void close_cursor(Cursor& c);

  // Get equal (or greater or equal) along key; fills data, its length and
  // the key's stored bytes as the record manager does.  0, 4 or 9.
  int16_t seek(Cursor& c, int key, const unsigned char* key_buffer, bool ge, unsigned char* data,
               uint32_t* data_length, unsigned char* key_out);
  // The record after the cursor's current one along key: re-find the saved
  // position (key bytes and id) in a renewed transaction, step once.
  int16_t next(Cursor& c, int key, unsigned char* data, uint32_t* data_length,
               unsigned char* key_out);
  // One record in its own write transaction (MDB_NOMETASYNC durability).
  int16_t insert(std::string_view record);

 private:
  int16_t finish(Cursor& c, int key, MDB_val& k, MDB_val& v, unsigned char* data,
                 uint32_t* data_length, unsigned char* key_out);
  void put(MDB_txn* txn, std::string_view record);

  MDB_env* env_ = nullptr;
  MDB_dbi records_ = 0;
  MDB_dbi index_[3] = {0, 0, 0};
  uint64_t next_id_ = 0;
  std::string stored_;  // a record's stored form, while it is put
};

}  // namespace bench

#endif
