/*
 * Stores each record once in a single SQLite table, with three indexed key columns beside it.
 * create loads the table through a connection of its own; after that each cursor opens another,
 * with prepared statements for seek, next and insert. seek and next share finish, which steps the
 * statement, copies the row out and saves the key value and row id that next searches from.
 * Failures reported to check are thrown, and a search without a result returns a status.
 */
#include "sqlite_store.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace bench {

namespace {

const char* const kColumn[3] = {"k0", "k1", "k2"};

void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string("SQLite: ") + what + ": " +
                             (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

void exec(sqlite3* db, const char* sql) {
  check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql);
}

sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st;
  check(db, sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr),
        sql.c_str());
  return st;
}

// Runs for the load and for each cursor alike. The connection has no mutexes, so one thread at a
// time may use it.
sqlite3* open_db(const std::string& path) {
  sqlite3* db;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  check(db, rc, "open");
  exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  return db;
}

// Fills parameters 1 to 3 with the keys and 4 with the record, matching the column order of both
// INSERT statements. Each key is a local string that is gone before the step, so SQLite must copy
// it; the record is only pointed to and has to stay in place until the caller has stepped.
void bind_record(sqlite3* db, sqlite3_stmt* st, std::string_view record) {
  for (int key = 0; key < 3; ++key) {
    std::string ik = index_key_of_record(key, record);
    check(db, sqlite3_bind_blob(st, key + 1, ik.data(), int(ik.size()), SQLITE_TRANSIENT), "bind");
  }
  check(db, sqlite3_bind_blob(st, 4, record.data(), int(record.size()), SQLITE_STATIC), "bind");
}

}  // namespace

double SqliteStore::create(const RecordSet& records) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path_ + suffix).c_str());
  auto start = std::chrono::steady_clock::now();
  sqlite3* db = open_db(path_);
  exec(db,
       "CREATE TABLE entry(id INTEGER PRIMARY KEY, k0 BLOB NOT NULL, "
       "k1 BLOB NOT NULL, k2 BLOB NOT NULL, rec BLOB NOT NULL);"
       "CREATE INDEX entry_k0 ON entry(k0);"
       "CREATE INDEX entry_k1 ON entry(k1);"
       "CREATE INDEX entry_k2 ON entry(k2);");
  sqlite3_stmt* st = prepare(db, "INSERT INTO entry(k0, k1, k2, rec) VALUES (?1, ?2, ?3, ?4)");
  // One transaction around the loop; otherwise each row would be a commit of its own.
  exec(db, "BEGIN");
  for (size_t i = 0; i < records.size(); ++i) {
    bind_record(db, st, records[i]);
    check(db, sqlite3_step(st), "insert");
    sqlite3_reset(st);
  }
  exec(db, "COMMIT");
  sqlite3_finalize(st);
  // Moves the logged pages into the database file and empties the log, inside the timed span, so
  // the cost of getting the rows there counts as load time.
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count();
}

void SqliteStore::open_cursor(Cursor& c) {
  c.db = open_db(path_);
  // The index on a key column orders equal values by rowid, which is the
  // insertion order: duplicates come back in insertion order, as in the
  // record manager.
  for (int key = 0; key < 3; ++key) {
    std::string col = kColumn[key];
    std::string cols = "SELECT id, " + col + ", rec FROM entry ";
    c.seek[key][0] =
        prepare(c.db, cols + "WHERE " + col + " = ?1 ORDER BY " + col + ", id LIMIT 1");
    c.seek[key][1] =
        prepare(c.db, cols + "WHERE " + col + " >= ?1 ORDER BY " + col + ", id LIMIT 1");
    c.next[key] = prepare(c.db, cols + "WHERE (" + col +
                                    ", id) > (?1, ?2) "
                                    "ORDER BY " +
                                    col + ", id LIMIT 1");
  }
  c.insert = prepare(c.db, "INSERT INTO entry(k0, k1, k2, rec) VALUES (?1, ?2, ?3, ?4)");
}

// The statements go before the connection, which SQLite will not close while any remain. Pointers
// are cleared as they are released, so closing a cursor twice is harmless.
void SqliteStore::close_cursor(Cursor& c) {
  for (auto& per_key : c.seek)
    for (auto*& st : per_key) sqlite3_finalize(st), st = nullptr;
  for (auto*& st : c.next) sqlite3_finalize(st), st = nullptr;
  sqlite3_finalize(c.insert);
  c.insert = nullptr;
  sqlite3_close(c.db);
  c.db = nullptr;
}

// Relies on the column order id, key, record that open_cursor selects. Returns -1 for no row, with
// the cursor's position unchanged.
int16_t SqliteStore::finish(Cursor& c, sqlite3_stmt* st, int key, unsigned char* data,
                            uint32_t* data_length, unsigned char* key_out) {
  int rc = sqlite3_step(st);
  if (rc != SQLITE_ROW) {
    check(c.db, rc, "step");
    sqlite3_reset(st);
    return -1;
  }
  const void* rec = sqlite3_column_blob(st, 2);
  uint32_t n = static_cast<uint32_t>(sqlite3_column_bytes(st, 2));
  if (n > *data_length) n = *data_length;
  std::memcpy(data, rec, n);
  *data_length = n;
  // Cut from the stored record rather than from data, which may hold only its first *data_length
  // bytes; key_out therefore gets the key unfolded, as the record has it.
  std::memcpy(key_out, static_cast<const char*>(rec) + kKeys[key].offset, kKeys[key].length);
  c.key = key;
  c.rowid = sqlite3_column_int64(st, 0);
  c.key_bytes.assign(static_cast<const char*>(sqlite3_column_blob(st, 1)),
                     static_cast<size_t>(sqlite3_column_bytes(st, 1)));
  // Ends the statement's read transaction and invalidates the column pointers, so it must follow
  // the copies.
  sqlite3_reset(st);
  return 0;
}

int16_t SqliteStore::seek(Cursor& c, int key, const unsigned char* key_buffer, bool ge,
                          unsigned char* data, uint32_t* data_length, unsigned char* key_out) {
  std::string ik = index_key(key, key_buffer);
  sqlite3_stmt* st = c.seek[key][ge ? 1 : 0];
  // No copy is needed, as ik outlives the step and reset in finish, and the next seek binds again
  // before stepping.
  sqlite3_bind_blob(st, 1, ik.data(), int(ik.size()), SQLITE_STATIC);
  int16_t status = finish(c, st, key, data, data_length, key_out);
  // No row means 9, past the end, for a greater-or-equal search, and 4, not found, for an exact
  // one.
  return status < 0 ? (ge ? 9 : 4) : status;
}

// Continues by value, not from an open statement: from key b and row id 5 it takes the lowest row
// id above 5 under b, or else the next key. Rows inserted since the last read are found if they
// sort after that point.
int16_t SqliteStore::next(Cursor& c, int key, unsigned char* data, uint32_t* data_length,
                          unsigned char* key_out) {
  if (c.key < 0) return 8;
  if (c.key != key) return 7;
  sqlite3_stmt* st = c.next[key];
  sqlite3_bind_blob(st, 1, c.key_bytes.data(), int(c.key_bytes.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, c.rowid);
  int16_t status = finish(c, st, key, data, data_length, key_out);
  return status < 0 ? 9 : status;
}

// Commits on its own, as no transaction is open on the cursor. The read position is not touched,
// and duplicate keys are accepted because the indexes are not unique.
int16_t SqliteStore::insert(Cursor& c, std::string_view record) {
  bind_record(c.db, c.insert, record);
  check(c.db, sqlite3_step(c.insert), "insert");
  sqlite3_reset(c.insert);
  return 0;
}

}  // namespace bench
