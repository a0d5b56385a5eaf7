// The peer a user would pick instead: SQLite written the way an application
// would use it.  One table with a column per key (key 0 folded by the
// application, as the record manager folds it) and an index per key;
// prepared statements, one statement per call in autocommit mode, WAL with
// synchronous=NORMAL (a commit survives a crash of the process; the latest
// ones may be lost on power loss, the durability of the record manager's
// default).
#ifndef LKUP_BENCH_SQLITE_STORE_H
#define LKUP_BENCH_SQLITE_STORE_H

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "entry_records.h"

namespace bench {

class SqliteStore {
 public:
  // One connection with its statements: what each thread of an
  // application holds.
  struct Cursor {
    sqlite3* db = nullptr;
    sqlite3_stmt* seek[3][2] = {};  // [key][0 equal, 1 greater or equal]
    sqlite3_stmt* next[3] = {};
    sqlite3_stmt* insert = nullptr;
    int key = -1;
    std::string key_bytes;
    int64_t rowid = 0;
  };

  explicit SqliteStore(std::string path) : path_(std::move(path)) {}

  // Creates the database (replacing it) and loads records in one
  // transaction; returns the wall time of the load in nanoseconds.
  double create(const RecordSet& records);

  void open_cursor(Cursor& c);
  void close_cursor(Cursor& c);
  int16_t seek(Cursor& c, int key, const unsigned char* key_buffer, bool ge, unsigned char* data,
               uint32_t* data_length, unsigned char* key_out);
  int16_t next(Cursor& c, int key, unsigned char* data, uint32_t* data_length,
               unsigned char* key_out);
  int16_t insert(Cursor& c, std::string_view record);

 private:
  int16_t finish(Cursor& c, sqlite3_stmt* st, int key, unsigned char* data, uint32_t* data_length,
                 unsigned char* key_out);
  std::string path_;
};

}  // namespace bench

#endif
