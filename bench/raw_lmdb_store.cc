/*
 * Loads, extends and reads a record file through one LMDB environment. Writers number records from
 * next_id_, which open recovers from the last stored record, and encode them into the shared
 * stored_ buffer. Readers work through a Cursor: open_cursor prepares it, seek finds an index
 * entry, next goes on from the position saved there, and both end in finish, which follows the id
 * to the record. The store must be open before cursors are made, and they must be closed before it
 * is.
 */
#include "raw_lmdb_store.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "raw_record_codec.h"
#include "rm_protocol.h"

namespace bench {

namespace {

// Turns LMDB error codes into exceptions. Callers that expect MDB_NOTFOUND test for it first.
void check(int rc, const char* what) {
  if (rc != MDB_SUCCESS)
    throw std::runtime_error(std::string("raw LMDB: ") + what + ": " + mdb_strerror(rc));
}

// LMDB compares keys byte by byte, so the high byte goes first to make byte order equal number
// order: 255 ends in 00 FF and 256 in 01 00, which sorts after it. The appends by id rely on this.
void put_be64(unsigned char* out, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<unsigned char>(v);
}

const char* const kIndexNames[3] = {"key0", "key1", "key2"};

}  // namespace

void RawLmdbStore::open(const std::string& path, size_t map_size) {
  close();
  check(mdb_env_create(&env_), "env_create");
  // LMDB accepts the database and reader limits only between creating and opening the environment.
  check(mdb_env_set_maxdbs(env_, 8), "set_maxdbs");
  check(mdb_env_set_mapsize(env_, map_size), "set_mapsize");
  check(mdb_env_set_maxreaders(env_, 126), "set_maxreaders");
  // MDB_NOTLS ties a reader slot to its transaction instead of its thread, so one thread can keep
  // several cursors, each with its own read transaction.
  check(mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS | MDB_NOMETASYNC, 0644),
        "env_open");
  MDB_txn* txn;
  check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
  check(mdb_dbi_open(txn, "records", MDB_CREATE, &records_), "dbi records");
  for (int k = 0; k < 3; ++k)
    check(mdb_dbi_open(txn, kIndexNames[k], MDB_CREATE | MDB_DUPSORT | MDB_DUPFIXED, &index_[k]),
          "dbi index");
  // The next insertion counter follows the last record's.
  MDB_cursor* cur;
  check(mdb_cursor_open(txn, records_, &cur), "cursor_open");
  MDB_val k, v;
  next_id_ = 0;
  if (mdb_cursor_get(cur, &k, &v, MDB_LAST) == MDB_SUCCESS) {
    const unsigned char* b = static_cast<const unsigned char*>(k.mv_data);
    // Reads the id back from its big-endian bytes: a last key ending in 01 2C is 300, so the next
    // id is 301. An empty file leaves the counter at 0.
    for (int i = 0; i < 8; ++i) next_id_ = next_id_ << 8 | b[i];
    ++next_id_;
  }
  mdb_cursor_close(cur);
  // The commit also makes the database handles usable by later transactions; an abort would close
  // them.
  check(mdb_txn_commit(txn), "txn_commit");
}

// Can be called repeatedly, as open, both loaders and the destructor rely on.
void RawLmdbStore::close() {
  if (env_) mdb_env_close(env_);
  env_ = nullptr;
}

void RawLmdbStore::put(MDB_txn* txn, std::string_view record) {
  unsigned char id[8];
  put_be64(id, next_id_++);
  MDB_val k{8, id};
  encode(record, stored_);
  MDB_val v{stored_.size(), stored_.data()};
  // MDB_APPEND skips the search for the place and is refused unless the key is above the last one,
  // which the growing counter ensures.
  check(mdb_put(txn, records_, &k, &v, MDB_APPEND), "put record");
  for (int key = 0; key < 3; ++key) {
    std::string ik = index_key_of_record(key, record);
    MDB_val ikv{ik.size(), ik.data()};
    MDB_val idv{8, id};
    // Ids grow, so each is appended to its key's duplicates.
    check(mdb_put(txn, index_[key], &ikv, &idv, 0), "put index");
  }
}

double RawLmdbStore::create(const std::string& path, const RecordSet& records) {
  return create(path, records.size(),
                [&](uint64_t i, std::string& out) { out.assign(records[i]); });
}

double RawLmdbStore::create(const std::string& path, uint64_t n,
                            const std::function<void(uint64_t, std::string&)>& record) {
  close();
  std::remove(path.c_str());
  std::remove((path + "-lock").c_str());
  // The time covers opening the file, producing and encoding the records, and the commit, but not
  // the removal of the old file.
  auto start = std::chrono::steady_clock::now();
  open(path);
  MDB_txn* txn;
  check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
  std::string rec;
  for (uint64_t i = 0; i < n; ++i) {
    record(i, rec);
    put(txn, rec);
  }
  check(mdb_txn_commit(txn), "txn_commit");
  auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count();
}

double RawLmdbStore::create_appended(const std::string& path, const RecordSet& records) {
  close();
  std::remove(path.c_str());
  std::remove((path + "-lock").c_str());
  auto start = std::chrono::steady_clock::now();
  open(path);
  MDB_txn* txn;
  check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
  for (size_t i = 0; i < records.size(); ++i) {
    // The file is new, so next_id_ starts at 0 and record i gets id i. The index entries below use
    // i as the id on that ground.
    unsigned char id[8];
    put_be64(id, next_id_++);
    MDB_val k{8, id};
    encode(records[i], stored_);
    MDB_val v{stored_.size(), stored_.data()};
    check(mdb_put(txn, records_, &k, &v, MDB_APPEND), "put record");
  }
  std::vector<std::pair<std::string, uint64_t>> entries(records.size());
  for (int key = 0; key < 3; ++key) {
    for (size_t i = 0; i < records.size(); ++i)
      entries[i] = {index_key_of_record(key, records[i]), i};
    // Pairs sort by key bytes and then by id, the same order LMDB keeps, as the appends require.
    std::sort(entries.begin(), entries.end());
    MDB_cursor* cur;
    check(mdb_cursor_open(txn, index_[key], &cur), "cursor_open");
    for (size_t i = 0; i < entries.size(); ++i) {
      unsigned char id[8];
      put_be64(id, entries[i].second);
      MDB_val ikv{entries[i].first.size(), entries[i].first.data()};
      MDB_val idv{8, id};
      // For the sorted entries (A,0), (A,4), (B,1) the flags are MDB_APPEND, MDB_APPENDDUP,
      // MDB_APPEND. A repeated key under plain MDB_APPEND would be refused as not greater than the
      // last.
      bool same = i > 0 && entries[i].first == entries[i - 1].first;
      check(mdb_cursor_put(cur, &ikv, &idv, same ? MDB_APPENDDUP : MDB_APPEND), "append index");
    }
    mdb_cursor_close(cur);
  }
  check(mdb_txn_commit(txn), "txn_commit");
  auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count();
}

uint64_t RawLmdbStore::used_bytes() const {
  MDB_envinfo info;
  MDB_stat st;
  check(mdb_env_info(env_, &info), "env_info");
  check(mdb_env_stat(env_, &st), "env_stat");
  // Page numbers start at 0: a last page of 99 with 4096-byte pages gives 409600 bytes.
  return (uint64_t(info.me_last_pgno) + 1) * st.ms_psize;
}

int16_t RawLmdbStore::insert(std::string_view record) {
  MDB_txn* txn;
  check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
  put(txn, record);
  check(mdb_txn_commit(txn), "txn_commit");
  return 0;
}

void RawLmdbStore::open_cursor(Cursor& c) {
  check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &c.txn), "read txn");
  for (int k = 0; k < 3; ++k) check(mdb_cursor_open(c.txn, index_[k], &c.cursor[k]), "cursor_open");
  // A reset gives up the snapshot but keeps the transaction for a cheap renewal, so an idle cursor
  // does not hold back the reuse of old pages. With hold the snapshot stays, and later inserts are
  // not seen through it.
  if (!c.hold) mdb_txn_reset(c.txn);
}

void RawLmdbStore::close_cursor(Cursor& c) {
  for (auto*& cur : c.cursor) {
    // LMDB does not free a read-only transaction's cursors when it ends, so each is closed here.
    if (cur) mdb_cursor_close(cur);
    cur = nullptr;
  }
  if (c.txn) mdb_txn_abort(c.txn);
  c.txn = nullptr;
}

// Common end of seek and next: v holds the record id found in the index. On entry *data_length is
// the room in data, on return the record's length.
int16_t RawLmdbStore::finish(Cursor& c, int key, MDB_val& k, MDB_val& v, unsigned char* data,
                             uint32_t* data_length, unsigned char* key_out) {
  MDB_val rec;
  MDB_val idv{8, v.mv_data};
  check(mdb_get(c.txn, records_, &idv, &rec), "get record");
  size_t n = decode(rec, data, *data_length);
  // decode stops writing at the given room but returns the full stored length, so a record too
  // large for the buffer shows up here as n above the room.
  if (n < kFixedLength || n > *data_length)
    throw std::runtime_error("raw LMDB: damaged or oversized record");
  *data_length = static_cast<uint32_t>(n);
  // Taken from the decoded record, since the index key may be trimmed and folded.
  std::memcpy(key_out, data + kKeys[key].offset, kKeys[key].length);
  c.key = key;
  // k and v point into the map and hold good only while the transaction does, so the position is
  // copied before the reset.
  c.key_bytes.assign(static_cast<const char*>(k.mv_data), k.mv_size);
  std::memcpy(&c.id, v.mv_data, 8);
  if (!c.hold) mdb_txn_reset(c.txn);
  return 0;
}

int16_t RawLmdbStore::seek(Cursor& c, int key, const unsigned char* key_buffer, bool ge,
                           unsigned char* data, uint32_t* data_length, unsigned char* key_out) {
  unsigned char folded[256];
  // The search key must be trimmed and folded as the stored index keys are, or equal keys would
  // not match.
  size_t len = rm_trimmed_length(key_buffer, kKeys[key].length);
  std::memcpy(folded, key_buffer, len);
  if (key == 0) fold_key0(folded, len);
  MDB_cursor* cur = c.cursor[key];
  if (!c.hold) {
    check(mdb_txn_renew(c.txn), "txn_renew");
    check(mdb_cursor_renew(c.txn, cur), "cursor_renew");
  }
  MDB_val k{len, folded}, v;
  // LMDB has no empty keys: an all-NUL key is below every stored one.
  int rc = len == 0 ? (ge ? mdb_cursor_get(cur, &k, &v, MDB_FIRST) : MDB_NOTFOUND)
                    : mdb_cursor_get(cur, &k, &v, ge ? MDB_SET_RANGE : MDB_SET_KEY);
  if (rc == MDB_NOTFOUND) {
    if (c.hold)
      c.key = -1;  // the cursor is nowhere now
    else
      mdb_txn_reset(c.txn);
    return ge ? 9 : 4;
  }
  check(rc, "cursor_get");
  return finish(c, key, k, v, data, data_length, key_out);
}

int16_t RawLmdbStore::next(Cursor& c, int key, unsigned char* data, uint32_t* data_length,
                           unsigned char* key_out) {
  // Without a position the answer is 8; a position reached along another key gives 7.
  if (c.key < 0) return 8;
  if (c.key != key) return 7;
  MDB_cursor* cur = c.cursor[key];
  // The held cursor still stands on the last entry, so MDB_NEXT moves to the key's next id or,
  // after its last, to the next key.
  if (c.hold) {
    MDB_val k, v;
    int rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
    if (rc == MDB_NOTFOUND) {
      c.key = -1;
      return 9;
    }
    check(rc, "cursor_get");
    return finish(c, key, k, v, data, data_length, key_out);
  }
  check(mdb_txn_renew(c.txn), "txn_renew");
  check(mdb_cursor_renew(c.txn, cur), "cursor_renew");
  // Usually one move: the same key's first id after the saved one; else
  // the first id of the next key.
  unsigned char after[8];
  uint64_t id = 0;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&c.id);
  for (int i = 0; i < 8; ++i) id = id << 8 | b[i];
  // With ids 2, 4 and 7 under the key and 4 saved, this asks for the first id from 5 up and gets
  // 7. After 7 nothing is left, and the search below goes on to the next key.
  put_be64(after, id + 1);
  MDB_val k{c.key_bytes.size(), c.key_bytes.data()};
  MDB_val v{8, after};
  int rc = mdb_cursor_get(cur, &k, &v, MDB_GET_BOTH_RANGE);
  if (rc == MDB_NOTFOUND) {
    k = MDB_val{c.key_bytes.size(), c.key_bytes.data()};
    rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
    // MDB_SET_RANGE lands on the saved key itself if it still exists, and its ids are used up, so
    // they are skipped. If it lands on a greater key, that entry is already the next one.
    if (rc == MDB_SUCCESS && k.mv_size == c.key_bytes.size() &&
        std::memcmp(k.mv_data, c.key_bytes.data(), k.mv_size) == 0)
      rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT_NODUP);
  }
  if (rc == MDB_NOTFOUND) {
    mdb_txn_reset(c.txn);
    return 9;
  }
  check(rc, "cursor_get");
  return finish(c, key, k, v, data, data_length, key_out);
}

}  // namespace bench
