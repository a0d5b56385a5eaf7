// sorted_load.cc - index entries held back, sorted and appended.
#include "lmdb/sorted_load.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "lmdb/layout.h"

namespace recmgr {

namespace {

std::atomic<SortedLoad::StepHook> step_hook{nullptr};
std::atomic<size_t> max_held_for_test{0};

struct Entry {
  const uint8_t* key;
  size_t length;
  const uint8_t* id;  // 8 bytes, big-endian: compares as bytes in id order
};

Entry EntryAt(const std::string& arena, uint32_t offset) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(arena.data()) + offset;
  return Entry{p + 9, p[8], p};
}

// LMDB's default order of keys (memcmp, then the shorter first), then ids.
bool Before(const Entry& a, const Entry& b) {
  int c = std::memcmp(a.key, b.key, std::min(a.length, b.length));
  if (c != 0) return c < 0;
  if (a.length != b.length) return a.length < b.length;
  return std::memcmp(a.id, b.id, 8) < 0;
}

bool SameKey(const Entry& a, const Entry& b) {
  return a.length == b.length && std::memcmp(a.key, b.key, a.length) == 0;
}

}  // namespace

void SortedLoad::SetStepHookForTest(StepHook hook) { step_hook = hook; }

void SortedLoad::SetMaxHeldBytesForTest(size_t bytes) { max_held_for_test = bytes; }

bool SortedLoad::full() const {
  const size_t bound = max_held_for_test.load();
  return held_bytes_ > (bound != 0 ? bound : kMaxHeldBytes);
}

int SortedLoad::Consider(MDB_txn* txn, const FileSpec& spec, const MDB_dbi* index) {
  holding_ = false;
  const size_t nkeys = spec.keys.size();
  if (nkeys == 0) return MDB_SUCCESS;
  for (const KeySpec& key : spec.keys)
    if (!key.duplicates || key.length > 255) return MDB_SUCCESS;
  for (size_t k = 0; k < nkeys; ++k) {
    MDB_stat st;
    int rc = mdb_stat(txn, index[k], &st);
    if (rc != MDB_SUCCESS) return rc;
    if (st.ms_entries != 0) return MDB_SUCCESS;
  }
  indexes_.assign(nkeys, Index{});
  held_bytes_ = 0;
  holding_ = true;
  return MDB_SUCCESS;
}

void SortedLoad::Hold(const uint8_t* const* keys, const FileSpec& spec, RecordId id) {
  uint8_t idb[8];
  PutId(id, idb);
  for (size_t k = 0; k < indexes_.size(); ++k) {
    const size_t length = TrimmedLength(keys[k], spec.keys[k].length);
    Index& ix = indexes_[k];
    ix.entries.push_back(static_cast<uint32_t>(ix.arena.size()));
    ix.arena.append(reinterpret_cast<const char*>(idb), 8);
    ix.arena.push_back(static_cast<char>(length));
    ix.arena.append(reinterpret_cast<const char*>(keys[k]), length);
    held_bytes_ += 9 + length + sizeof(uint32_t);
  }
  // An arena's offsets are 32-bit: write before one could pass them.
  for (const Index& ix : indexes_)
    if (ix.arena.size() > (uint32_t{1} << 31)) held_bytes_ = SIZE_MAX;
}

int SortedLoad::Write(MDB_txn* txn, const MDB_dbi* index) {
  if (!holding_) return MDB_SUCCESS;
  holding_ = false;
  StepHook hook = step_hook.load();
  int rc = MDB_SUCCESS;
  for (size_t k = 0; rc == MDB_SUCCESS && k < indexes_.size(); ++k) {
    Index& ix = indexes_[k];
    const std::string& arena = ix.arena;
    std::sort(ix.entries.begin(), ix.entries.end(), [&arena](uint32_t a, uint32_t b) {
      return Before(EntryAt(arena, a), EntryAt(arena, b));
    });
    MDB_cursor* c;
    rc = mdb_cursor_open(txn, index[k], &c);
    if (rc != MDB_SUCCESS) break;
    for (size_t i = 0; rc == MDB_SUCCESS && i < ix.entries.size(); ++i) {
      if (hook) rc = hook(static_cast<unsigned>(k), i);
      if (rc != MDB_SUCCESS) break;
      Entry e = EntryAt(arena, ix.entries[i]);
      bool same = i > 0 && SameKey(e, EntryAt(arena, ix.entries[i - 1]));
      MDB_val kv{e.length, const_cast<uint8_t*>(e.key)};
      MDB_val dv{8, const_cast<uint8_t*>(e.id)};
      rc = mdb_cursor_put(c, &kv, &dv, same ? MDB_APPENDDUP : MDB_APPEND);
    }
    mdb_cursor_close(c);
    // Freed as each index is written: the next sorts in less memory.
    std::string().swap(ix.arena);
    std::vector<uint32_t>().swap(ix.entries);
  }
  Drop();
  return rc;
}

void SortedLoad::Drop() {
  holding_ = false;
  held_bytes_ = 0;
  std::vector<Index>().swap(indexes_);
}

}  // namespace recmgr
