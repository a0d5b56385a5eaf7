// SQLite set up at its best for this work, the baseline a careful
// application would reach: one WITHOUT ROWID table per key, keyed
// (index key, id) and holding the record, so a lookup is one B-tree
// descent that ends on the record; WAL, the file mapped (mmap_size), a
// cache as large as the file, statements prepared once, no mutexes.
//
// Two forms of a read.  Per call: every statement is its own read
// transaction (autocommit), which sees the latest commit as the record
// manager's calls do; the store keeps another connection to the file open,
// as in any use by more than one process, so a read transaction does not
// have to open the write-ahead log's index each time.  Held: the cursor
// keeps one read transaction from its first read to its end, the best case
// of one process that owns its file (and sees no other commit meanwhile).
#ifndef LKUP_BENCH_SQLITE_BEST_STORE_H
#define LKUP_BENCH_SQLITE_BEST_STORE_H

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "entry_records.h"

namespace bench {

class SqliteBestStore {
 public:
  struct Cursor {
    bool hold = false;  // one read transaction for the cursor's life
    sqlite3* db = nullptr;
    sqlite3_stmt* seek[3][2] = {};  // [key][0 equal, 1 greater or equal]
    sqlite3_stmt* next[3] = {};
    int key = -1;
    std::string key_bytes;
    int64_t id = 0;
  };

  // page_size: the database's page size; mmap: map the file for reads.
  SqliteBestStore(std::string path, int page_size, bool mmap)
      : path_(std::move(path)), page_size_(page_size), mmap_(mmap) {}
  ~SqliteBestStore();

  // Creates the database (replacing it) with SQLite's best bulk load: one
  // transaction, each table filled in its key order (so its B-tree is
  // built by appending, as an index built after its rows is); returns the
  // wall time in nanoseconds, up to the checkpoint that leaves the rows in
  // the database file.
  double create(const RecordSet& records);
  // Opens the other connection that stays open (see above).
  void open();
  // Closes it (before the cold rows: a mapped page stays in the cache).
  void close();
  const std::string& path() const { return path_; }
  int page_size() const { return page_size_; }

  void open_cursor(Cursor& c);
  void close_cursor(Cursor& c);
  int16_t seek(Cursor& c, int key, const unsigned char* key_buffer, bool ge, unsigned char* data,
               uint32_t* data_length, unsigned char* key_out);
  int16_t next(Cursor& c, int key, unsigned char* data, uint32_t* data_length,
               unsigned char* key_out);

 private:
  sqlite3* connect() const;
  int16_t finish(Cursor& c, sqlite3_stmt* st, int key, unsigned char* data, uint32_t* data_length,
                 unsigned char* key_out);
  std::string path_;
  int page_size_;
  bool mmap_;
  sqlite3* other_ = nullptr;
};

}  // namespace bench

#endif
