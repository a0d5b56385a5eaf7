/*
 * Keeps a full copy of the records in each of three SQLite tables, one per key, and reads them
 * through cursors that own a connection and its prepared statements. create loads the tables and
 * then calls open, which keeps a spare connection alive beside the cursors. seek and next only
 * bind parameters; finish runs the statement, copies the row out and saves its (k, id) in the
 * cursor, from which next continues. SQLite errors caught by check become exceptions, while a
 * missing row becomes a status code.
 */
#include "sqlite_best_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "rm_protocol.h"

namespace bench {

namespace {

const char* const kTable[3] = {"key0", "key1", "key2"};

// Accepts the three codes a successful call can return. The message comes from the connection's
// latest error, so check has to run before another call on db replaces it; without a connection
// the text is derived from the code alone.
void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string("SQLite: ") + what + ": " +
                             (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

void exec(sqlite3* db, const std::string& sql) {
  check(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), sql.c_str());
}

// The caller owns the statement and must finalize it before closing db. The persistent flag tells
// SQLite that the statement will be kept and reused for long.
sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st;
  check(db, sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr),
        sql.c_str());
  return st;
}

}  // namespace

SqliteBestStore::~SqliteBestStore() {
  if (other_) sqlite3_close(other_);
}

// Opened without mutexes, so a connection must not be used by two threads at once. The cache limit
// is 1,048,576 KiB, or 1 GiB, and the mapping limit 4 GiB; a limit of 0 turns mapping off.
sqlite3* SqliteBestStore::connect() const {
  sqlite3* db;
  int rc =
      sqlite3_open_v2(path_.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  check(db, rc, "open");
  // A cache as large as the data (negative: KiB), and the whole file
  // mapped when mmap is on.
  exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-1048576;");
  exec(db, std::string("PRAGMA mmap_size=") + (mmap_ ? "4294967296" : "0"));
  return db;
}

double SqliteBestStore::create(const RecordSet& records) {
  // The spare connection has to go before its files are removed, or it would go on using the
  // deleted database.
  if (other_) sqlite3_close(other_), other_ = nullptr;
  // A log or journal left behind could be taken for the new database's own and replayed into it.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::remove((path_ + suffix).c_str());
  auto start = std::chrono::steady_clock::now();
  sqlite3* db;
  check(nullptr,
        sqlite3_open_v2(path_.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
        "open");
  // The page size is set before the first table; a new database's pages
  // need no journal, so the load runs in the default rollback mode and the
  // file turns to WAL afterwards.
  exec(db, "PRAGMA page_size=" + std::to_string(page_size_) +
               "; PRAGMA cache_size=-1048576; PRAGMA synchronous=NORMAL;");
  exec(db, "BEGIN");
  std::vector<uint32_t> order(records.size());
  std::vector<std::string> keys(records.size());
  for (int key = 0; key < 3; ++key) {
    exec(db, std::string("CREATE TABLE ") + kTable[key] +
                 "(k BLOB NOT NULL, id INTEGER NOT NULL, rec BLOB NOT NULL, "
                 "PRIMARY KEY(k, id)) WITHOUT ROWID");
    for (size_t i = 0; i < records.size(); ++i) keys[i] = index_key_of_record(key, records[i]);
    std::iota(order.begin(), order.end(), 0);
    // The order restarts from 0, 1, 2 for each key, and the stable sort keeps equal keys in that
    // order, which makes it the primary key's order too. Keys b, a, b give 1, 0, 2, so the rows go
    // in as (a, 1), (b, 0), (b, 2).
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
    sqlite3_stmt* st =
        prepare(db, std::string("INSERT INTO ") + kTable[key] + "(k, id, rec) VALUES (?1, ?2, ?3)");
    for (uint32_t i : order) {
      std::string_view rec = records[i];
      // Bound without a copy: keys is not refilled until this statement has been finalized.
      check(db, sqlite3_bind_blob(st, 1, keys[i].data(), int(keys[i].size()), SQLITE_STATIC),
            "bind");
      check(db, sqlite3_bind_int64(st, 2, i), "bind");
      check(db, sqlite3_bind_blob(st, 3, rec.data(), int(rec.size()), SQLITE_STATIC), "bind");
      check(db, sqlite3_step(st), "insert");
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  }
  exec(db, "COMMIT");
  exec(db, "PRAGMA journal_mode=WAL");
  sqlite3_close(db);
  auto end = std::chrono::steady_clock::now();
  // Runs after the end time is taken, so the spare connection is not part of the load's time.
  open();
  return std::chrono::duration<double, std::nano>(end - start).count();
}

void SqliteBestStore::open() {
  if (other_) return;
  other_ = connect();
  // It has read once, so the log's index is mapped while it stays open.
  exec(other_, "SELECT count(*) FROM key1 WHERE k = x'00'");
}

void SqliteBestStore::close() {
  if (other_) sqlite3_close(other_);
  other_ = nullptr;
}

// hold must be set before this call and left alone until close_cursor, which uses it to decide
// whether there is a transaction to commit.
void SqliteBestStore::open_cursor(Cursor& c) {
  c.db = connect();
  for (int key = 0; key < 3; ++key) {
    std::string from = std::string("SELECT k, id, rec FROM ") + kTable[key] + " ";
    c.seek[key][0] = prepare(c.db, from + "WHERE k = ?1 ORDER BY k, id LIMIT 1");
    c.seek[key][1] = prepare(c.db, from + "WHERE k >= ?1 ORDER BY k, id LIMIT 1");
    // Compares the pair as a whole: after (b, 0) comes (b, 2), and only when no higher id is left
    // under b the first row of the next key.
    c.next[key] = prepare(c.db, from + "WHERE (k, id) > (?1, ?2) ORDER BY k, id LIMIT 1");
  }
  if (c.hold) {
    // BEGIN starts the read transaction at the first statement, which then
    // keeps it.
    exec(c.db, "BEGIN");
    exec(c.db, "SELECT count(*) FROM key1 WHERE k = x'00'");
  }
}

// Statements are finalized first, because sqlite3_close refuses a connection that still has some.
// Finalizing a null statement does nothing.
void SqliteBestStore::close_cursor(Cursor& c) {
  for (auto& per_key : c.seek)
    for (auto*& st : per_key) sqlite3_finalize(st), st = nullptr;
  for (auto*& st : c.next) sqlite3_finalize(st), st = nullptr;
  if (c.hold && c.db) exec(c.db, "COMMIT");
  sqlite3_close(c.db);
  c.db = nullptr;
}

// Returns -1 when no row matches and leaves the cursor's position as it was; the callers turn that
// into their own status.
int16_t SqliteBestStore::finish(Cursor& c, sqlite3_stmt* st, int key, unsigned char* data,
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
  std::memcpy(key_out, static_cast<const char*>(rec) + kKeys[key].offset, kKeys[key].length);
  c.key = key;
  c.id = sqlite3_column_int64(st, 1);
  c.key_bytes.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                     static_cast<size_t>(sqlite3_column_bytes(st, 0)));
  // The column pointers are valid only until the reset, so all copying comes before it. In
  // autocommit mode the reset also ends the read transaction, letting the next call see newer
  // commits.
  sqlite3_reset(st);
  return 0;
}

int16_t SqliteBestStore::seek(Cursor& c, int key, const unsigned char* key_buffer, bool ge,
                              unsigned char* data, uint32_t* data_length, unsigned char* key_out) {
  // Holds the search key while it is trimmed and folded, so no key may be longer than 256 bytes.
  // It lives until finish has stepped and reset the statement, which is why the binding needs no
  // copy.
  unsigned char folded[256];
  size_t len = rm_trimmed_length(key_buffer, kKeys[key].length);
  std::memcpy(folded, key_buffer, len);
  if (key == 0) fold_key0(folded, len);
  sqlite3_stmt* st = c.seek[key][ge ? 1 : 0];
  sqlite3_bind_blob(st, 1, folded, int(len), SQLITE_STATIC);
  int16_t status = finish(c, st, key, data, data_length, key_out);
  return status < 0 ? (ge ? 9 : 4) : status;
}

int16_t SqliteBestStore::next(Cursor& c, int key, unsigned char* data, uint32_t* data_length,
                              unsigned char* key_out) {
  if (c.key < 0) return 8;
  if (c.key != key) return 7;
  sqlite3_stmt* st = c.next[key];
  // SQLite takes its own copy here, since finish overwrites key_bytes while it is still bound.
  sqlite3_bind_blob(st, 1, c.key_bytes.data(), int(c.key_bytes.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, c.id);
  int16_t status = finish(c, st, key, data, data_length, key_out);
  return status < 0 ? 9 : status;
}

}  // namespace bench
