// sorted_load.cc - index entries held back, sorted and appended.
#include "lmdb/sorted_load.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

#include "lmdb/layout.h"

namespace recmgr {

namespace {

std::atomic<SortedLoad::StepHook> step_hook{nullptr};
std::atomic<size_t> max_held_for_test{0};

constexpr size_t kEntryHead = 9;  // 8-byte id, 1-byte length

uint64_t PrefixOf(const uint8_t* key, size_t length) {
  uint64_t p = 0;
  for (size_t i = 0; i < 8; ++i) p = (p << 8) | (i < length ? key[i] : 0);
  return p;
}

uint32_t HashOf(const uint8_t* key, size_t length) {
  const size_t h =
      std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(key), length));
  return uint32_t(uint64_t(h) ^ (uint64_t(h) >> 32));
}

const uint8_t* At(const std::string& arena, uint32_t offset) {
  return reinterpret_cast<const uint8_t*>(arena.data()) + offset;
}

}  // namespace

void SortedLoad::SetStepHookForTest(StepHook hook) { step_hook = hook; }

void SortedLoad::SetMaxHeldBytesForTest(size_t bytes) { max_held_for_test = bytes; }

// LMDB's default order of keys (memcmp, then the shorter first), then ids,
// which grow with the arena's offsets.  Equal prefixes mean equal first
// bytes up to the shorter key's length or 8.
bool SortedLoad::Before(const Index& ix, const Item& a, const Item& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  const size_t n = std::min(a.length, b.length);
  if (n > 8) {
    int c = std::memcmp(At(ix.arena, a.offset) + kEntryHead + 8,
                        At(ix.arena, b.offset) + kEntryHead + 8, n - 8);
    if (c != 0) return c < 0;
  }
  if (a.length != b.length) return a.length < b.length;
  return a.offset < b.offset;
}

bool SortedLoad::SameKey(const Index& ix, const Item& a, const Item& b) {
  return a.prefix == b.prefix && a.length == b.length &&
         (a.length <= 8 || std::memcmp(At(ix.arena, a.offset) + kEntryHead + 8,
                                       At(ix.arena, b.offset) + kEntryHead + 8, a.length - 8) == 0);
}

bool SortedLoad::full() const {
  const size_t bound = max_held_for_test.load();
  return held_bytes_ > (bound != 0 ? bound : kMaxHeldBytes);
}

int SortedLoad::Consider(MDB_txn* txn, const FileSpec& spec, const MDB_dbi* index) {
  holding_ = false;
  const size_t nkeys = spec.keys.size();
  if (nkeys == 0) return MDB_SUCCESS;
  for (const KeySpec& key : spec.keys)
    if (key.length > 255) return MDB_SUCCESS;
  for (size_t k = 0; k < nkeys; ++k) {
    MDB_stat st;
    int rc = mdb_stat(txn, index[k], &st);
    if (rc != MDB_SUCCESS) return rc;
    if (st.ms_entries != 0) return MDB_SUCCESS;
  }
  indexes_.assign(nkeys, Index{});
  for (size_t k = 0; k < nkeys; ++k) indexes_[k].unique = !spec.keys[k].duplicates;
  held_bytes_ = 0;
  holding_ = true;
  return MDB_SUCCESS;
}

bool SortedLoad::Holds(size_t k, const uint8_t* key, size_t length) const {
  const Index& ix = indexes_[k];
  if (ix.slots.empty()) return false;
  const uint32_t hash = HashOf(key, length);
  const size_t mask = ix.slots.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t slot = ix.slots[i];
    if (slot == 0) return false;
    if (uint32_t(slot >> 32) != hash) continue;
    const uint8_t* e = At(ix.arena, uint32_t(slot) - 1);
    if (e[8] == length && std::memcmp(e + kEntryHead, key, length) == 0) return true;
  }
}

void SortedLoad::Remember(Index& ix, uint32_t offset, uint32_t hash) {
  if ((ix.slots_used + 1) * 2 > ix.slots.size()) {
    std::vector<uint64_t> old;
    old.swap(ix.slots);
    ix.slots.assign(old.empty() ? 1024 : old.size() * 2, 0);
    held_bytes_ += (ix.slots.size() - old.size()) * sizeof(uint64_t);
    ix.slots_used = 0;
    for (uint64_t slot : old)
      if (slot != 0) Remember(ix, uint32_t(slot) - 1, uint32_t(slot >> 32));
  }
  const size_t mask = ix.slots.size() - 1;
  size_t i = hash & mask;
  while (ix.slots[i] != 0) i = (i + 1) & mask;
  ix.slots[i] = (uint64_t(hash) << 32) | (uint64_t(offset) + 1);
  ++ix.slots_used;
}

void SortedLoad::Hold(const uint8_t* const* keys, const FileSpec& spec, RecordId id) {
  uint8_t idb[8];
  PutId(id, idb);
  for (size_t k = 0; k < indexes_.size(); ++k) {
    const size_t length = TrimmedLength(keys[k], spec.keys[k].length);
    Index& ix = indexes_[k];
    const uint32_t offset = static_cast<uint32_t>(ix.arena.size());
    ix.items.push_back(Item{PrefixOf(keys[k], length), offset, uint32_t(length)});
    ix.arena.append(reinterpret_cast<const char*>(idb), 8);
    ix.arena.push_back(static_cast<char>(length));
    ix.arena.append(reinterpret_cast<const char*>(keys[k]), length);
    held_bytes_ += kEntryHead + length + sizeof(Item);
    if (ix.unique) Remember(ix, offset, HashOf(keys[k], length));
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
    std::vector<uint64_t>().swap(ix.slots);  // no longer asked
    std::stable_sort(ix.items.begin(), ix.items.end(),
              [&ix](const Item& a, const Item& b) { return Before(ix, a, b); });
    MDB_cursor* c;
    rc = mdb_cursor_open(txn, index[k], &c);
    if (rc != MDB_SUCCESS) break;
    for (size_t i = 0; rc == MDB_SUCCESS && i < ix.items.size(); ++i) {
      if (hook) rc = hook(static_cast<unsigned>(k), i);
      if (rc != MDB_SUCCESS) break;
      const Item& item = ix.items[i];
      const uint8_t* e = At(ix.arena, item.offset);
      bool same = i > 0 && SameKey(ix, item, ix.items[i - 1]);
      MDB_val kv{item.length, const_cast<uint8_t*>(e + kEntryHead)};
      MDB_val dv{8, const_cast<uint8_t*>(e)};
      rc = mdb_cursor_put(c, &kv, &dv, same ? MDB_APPENDDUP : MDB_APPEND);
    }
    mdb_cursor_close(c);
    // Freed as each index is written: the next sorts in less memory.
    std::string().swap(ix.arena);
    std::vector<Item>().swap(ix.items);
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
