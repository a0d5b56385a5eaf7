// sorted_load.cc - index entries held back, sorted and appended.
#include "lmdb/sorted_load.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lmdb/layout.h"

namespace recmgr {

namespace {

// Collects index entries in memory and builds empty LMDB indexes by appending them in (key, id)
// order. Each index keeps raw entries in an arena with small sort items beside them; once the
// shared byte count passes the bound, all indexes spill together as sorted runs. At the end each
// index merges its runs with what is still in memory. Consider must come first, since it sizes the
// per-index state that Holds and Hold subscript unchecked. Hold does not look for repeats itself,
// so a caller asks Holds before it. Write and Drop both end the load.
std::atomic<SortedLoad::StepHook> step_hook{nullptr};
// Zero means no override. The value is read once in each Consider that starts holding, so a change
// does not reach a load already under way.
std::atomic<size_t> max_held_for_test{0};

constexpr size_t kEntryHead = 9;  // 8-byte id, 1-byte length
// Bounds what one lookup reads from a run: at most 32 entries of 9 + 255 bytes, or 8448 bytes.
constexpr size_t kSampleEvery = 32;
constexpr unsigned kBloomProbes = 7;  // with 10 bits a key: about 1% false
constexpr size_t kBloomBitsPerKey = 10;

// The two-byte key 41 42 (hex) gives 0x4142000000000000. The key 41 42 00 gives the same number,
// so equal prefixes do not prove equal keys and the lengths must still be compared.
uint64_t PrefixOf(const uint8_t* key, size_t length) {
  uint64_t p = 0;
  for (size_t i = 0; i < 8; ++i) p = (p << 8) | (i < length ? key[i] : 0);
  return p;
}

// Eight bytes at a time, mixed; the same on every platform's word size.
uint64_t HashOf(const uint8_t* key, size_t length) {
  // The length goes into the seed because the tail is zero-padded: the keys 41 and 41 00 (hex)
  // load the same final word and would otherwise hash alike.
  uint64_t h = 0x9E3779B97F4A7C15ull ^ length;
  for (; length >= 8; key += 8, length -= 8) {
    uint64_t w;
    std::memcpy(&w, key, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  uint64_t w = 0;
  std::memcpy(&w, key, length);
  h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 29;
  h *= 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 32);
}

size_t BloomBit(uint64_t hash, unsigned probe, size_t bits) {
  // Double hashing: one 64-bit hash yields every probe. The step is forced odd, so it is never
  // zero and the probes differ before the modulo. Spill sets bits and Holds tests them through
  // this same function; if the two disagreed, a stored key would be reported absent.
  const uint32_t h1 = uint32_t(hash), h2 = uint32_t(hash >> 32) | 1;
  return size_t(uint32_t(h1 + probe * h2)) % bits;
}

const uint8_t* At(const std::string& arena, uint32_t offset) {
  return reinterpret_cast<const uint8_t*>(arena.data()) + offset;
}

// The bound from RECMGR_SORT_MEMORY (bytes, for tests), else the usual.
size_t BoundFromEnvironment() {
  const size_t for_test = max_held_for_test.load();
  if (for_test != 0) return for_test;
  const char* v = std::getenv("RECMGR_SORT_MEMORY");
  if (v != nullptr && *v != '\0') {
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(v, &end, 10);
    // The whole string must be a positive decimal number. A value such as 4096k stops at the k and
    // is ignored, as is 0. errno is cleared beforehand because strtoull sets it on overflow but
    // does not reset it on success.
    if (errno == 0 && *end == '\0' && n > 0 && n <= SIZE_MAX) return size_t(n);
  }
  return SortedLoad::kMaxHeldBytes;
}

}  // namespace

SortedLoad::SortedLoad() = default;
SortedLoad::~SortedLoad() = default;

void SortedLoad::SetStepHookForTest(StepHook hook) { step_hook = hook; }

void SortedLoad::SetMaxHeldBytesForTest(size_t bytes) { max_held_for_test = bytes; }

// LMDB's default order of keys (memcmp, then the shorter first), then ids,
// which grow with the arena's offsets.  Equal prefixes mean equal first
// bytes up to the shorter key's length or 8.
bool SortedLoad::Before(const Index& ix, const Item& a, const Item& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  const size_t n = std::min(a.length, b.length);
  // With a shorter key of 8 bytes or less, the equal prefixes have already compared all its bytes
  // and only the lengths are left. Otherwise the comparison resumes at byte 8 of each key.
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

// Holding exactly the bound does not spill. The count covers arena bytes, items and hash slots,
// not spare capacity, nor the filters and samples kept for runs.
bool SortedLoad::full() const { return held_bytes_ > bound_; }

int SortedLoad::Consider(MDB_txn* txn, const FileSpec& spec, const MDB_dbi* index,
                         const std::string& file_name) {
  // State from an earlier load goes first, so each early return below leaves holding_ false. Such
  // a return is still a success: the caller then puts its index entries directly.
  Drop();
  const size_t nkeys = spec.keys.size();
  if (nkeys == 0) return MDB_SUCCESS;
  // A key's length is stored in one byte, and WriteIndex copies keys into a 255-byte buffer; a
  // longer key would break both.
  for (const KeySpec& key : spec.keys)
    if (key.length > 255) return MDB_SUCCESS;
  // Every index has to be empty, because MDB_APPEND refuses a key that does not sort after the
  // last one present.
  for (size_t k = 0; k < nkeys; ++k) {
    MDB_stat st;
    int rc = mdb_stat(txn, index[k], &st);
    if (rc != MDB_SUCCESS) return rc;
    if (st.ms_entries != 0) return MDB_SUCCESS;
  }
  indexes_.assign(nkeys, Index{});
  for (size_t k = 0; k < nkeys; ++k) indexes_[k].unique = !spec.keys[k].duplicates;
  bound_ = BoundFromEnvironment();
  file_name_ = file_name;
  holding_ = true;
  return MDB_SUCCESS;
}

int SortedLoad::Holds(size_t k, const uint8_t* key, size_t length, bool* found) {
  *found = false;
  const Index& ix = indexes_[k];
  const uint64_t hash = HashOf(key, length);
  // The table is empty before the first Remember and again after a spill; the mask below would be
  // meaningless for size zero.
  if (!ix.slots.empty()) {
    const uint32_t h32 = uint32_t(hash);
    const size_t mask = ix.slots.size() - 1;
    // Linear probing ends at a free slot, and one exists because Remember keeps the table at most
    // half full. Equal 32-bit hashes are only a hint, so the key bytes decide.
    for (size_t i = h32 & mask;; i = (i + 1) & mask) {
      const uint64_t slot = ix.slots[i];
      if (slot == 0) break;
      if (uint32_t(slot >> 32) != h32) continue;
      const uint8_t* e = At(ix.arena, uint32_t(slot) - 1);
      if (e[8] == length && std::memcmp(e + kEntryHead, key, length) == 0) {
        *found = true;
        return 0;
      }
    }
  }
  for (const Run& run : ix.runs) {
    const size_t bits = run.bloom.size() * 64;
    // An empty filter answers no, which also avoids a modulo by zero.
    bool maybe = bits != 0;
    for (unsigned p = 0; maybe && p < kBloomProbes; ++p) {
      const size_t b = BloomBit(hash, p, bits);
      maybe = (run.bloom[b / 64] >> (b % 64)) & 1;
    }
    // One clear bit proves the key is not in this run, so the file is read only when all the
    // probed bits are set. A false match costs one read and the search goes on to the next run.
    if (!maybe) continue;
    int err = InRun(run, key, length, found);
    if (err != 0 || *found) return err;
  }
  return 0;
}

// Reads the stretch between two samples that could hold key.
int SortedLoad::InRun(const Run& run, const uint8_t* key, size_t length, bool* found) const {
  auto sample_key = [&run](size_t i) {
    return reinterpret_cast<const uint8_t*>(run.sample_keys.data()) + run.samples[i].key;
  };
  size_t lo = 0, hi = run.samples.size();
  while (lo < hi) {  // the first sample whose key is past key
    const size_t mid = lo + (hi - lo) / 2;
    const uint8_t* s = sample_key(mid);
    if (CompareKeys(s + 1, s[0], key, length) <= 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  // Entry 0 of a run is always sampled, so a key before the first sample is before the whole run.
  if (lo == 0) return 0;
  // Sample lo - 1 is the last one not past the key. With samples at entries 0, 32 and 64 and a key
  // between entries 32 and 64, lo is 2 and entries 32 to 63 are read.
  const uint64_t from = run.samples[lo - 1].offset;
  const uint64_t to = lo < run.samples.size() ? run.samples[lo].offset : run.end;
  std::vector<uint8_t> stretch(size_t(to - from));
  size_t got = 0;
  int err = runs_->ReadAt(stretch.data(), stretch.size(), from, &got);
  if (err != 0) return err;
  if (got != stretch.size()) return EIO;
  for (size_t at = 0; at + kEntryHead <= got;) {
    const uint8_t* e = stretch.data() + at;
    if (at + kEntryHead + e[8] > got) return EIO;
    int c = CompareKeys(e + kEntryHead, e[8], key, length);
    if (c == 0) *found = true;
    // Entries ascend, so the first one at or past the key settles the answer.
    if (c >= 0) break;
    at += kEntryHead + e[8];
  }
  return 0;
}

void SortedLoad::Remember(Index& ix, uint32_t offset, uint32_t hash) {
  // Doubles before the table would be more than half full: with 1024 slots the 513th entry gives
  // 513 * 2 = 1026 and makes it 2048. Sizes stay powers of two, which the mask needs. The
  // recursive calls cannot grow it again, and they reuse the stored hashes without reading keys.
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
  // The offset is stored plus one so that an entry at offset 0 with hash 0 is not taken for a free
  // slot.
  ix.slots[i] = (uint64_t(hash) << 32) | (uint64_t(offset) + 1);
  ++ix.slots_used;
}

int SortedLoad::Hold(const uint8_t* const* keys, const FileSpec& spec, RecordId id, MDB_txn* txn,
                     const MDB_dbi* index) {
  uint8_t idb[8];
  PutId(id, idb);
  bool offsets_near_limit = false;
  for (size_t k = 0; k < indexes_.size(); ++k) {
    const size_t length = TrimmedLength(keys[k], spec.keys[k].length);
    Index& ix = indexes_[k];
    // Taken before the appends, so it points at the entry's id byte, from which the length and key
    // are found.
    const uint32_t offset = static_cast<uint32_t>(ix.arena.size());
    ix.items.push_back(Item{PrefixOf(keys[k], length), offset, uint32_t(length)});
    ix.arena.append(reinterpret_cast<const char*>(idb), 8);
    ix.arena.push_back(static_cast<char>(length));
    ix.arena.append(reinterpret_cast<const char*>(keys[k]), length);
    held_bytes_ += kEntryHead + length + sizeof(Item);
    if (ix.unique) Remember(ix, offset, uint32_t(HashOf(keys[k], length)));
    // An arena's offsets are 32-bit: write before one could pass them.
    if (ix.arena.size() > (uint32_t{1} << 31)) offsets_near_limit = true;
  }
  if (!full() && !offsets_near_limit) return MDB_SUCCESS;
  // A failed spill is not reported. It leaves the held entries and earlier runs usable, at most
  // reordering the items, so Write can still merge everything into the indexes. Holding has then
  // ended, and later inserts put their entries directly.
  if (Spill() == 0) return MDB_SUCCESS;
  // No runs can be written here: the indexes take what is held.
  return Write(txn, index);
}

int SortedLoad::Spill() {
  if (!runs_) {
    auto file = std::make_unique<RunFile>();
    int err = file->Create(file_name_);
    if (err != 0) return err;
    runs_ = std::move(file);
  }
  StepHook hook = step_hook.load();
  // Runs are built aside and handed to the indexes only after the flush, so an error on the way
  // leaves each index with its entries still held.
  std::vector<Run> made(indexes_.size());
  for (size_t k = 0; k < indexes_.size(); ++k) {
    Index& ix = indexes_[k];
    std::stable_sort(ix.items.begin(), ix.items.end(),
                     [&ix](const Item& a, const Item& b) { return Before(ix, a, b); });
    Run& run = made[k];
    run.begin = runs_->end();
    // Rounded up to whole words: 100 entries need 1000 bits and get 16 words, or 1024 bits.
    if (ix.unique) run.bloom.assign((ix.items.size() * kBloomBitsPerKey + 63) / 64, 0);
    for (size_t i = 0; i < ix.items.size(); ++i) {
      if (hook) {
        int rc = hook(Step::kRun, unsigned(k), i);
        if (rc != 0) return rc;
      }
      const Item& item = ix.items[i];
      const uint8_t* e = At(ix.arena, item.offset);
      if (ix.unique) {
        const uint64_t hash = HashOf(e + kEntryHead, item.length);
        const size_t bits = run.bloom.size() * 64;
        for (unsigned p = 0; p < kBloomProbes; ++p) {
          const size_t b = BloomBit(hash, p, bits);
          run.bloom[b / 64] |= uint64_t{1} << (b % 64);
        }
        if (i % kSampleEvery == 0) {
          // Recorded before the append, so the offset is that of this entry's first byte; end()
          // counts bytes still in the buffer too.
          run.samples.push_back(Sample{runs_->end(), uint32_t(run.sample_keys.size())});
          run.sample_keys.append(reinterpret_cast<const char*>(e) + 8, 1 + item.length);
        }
      }
      int err = runs_->Append(e, kEntryHead + item.length);
      if (err != 0) return err;
    }
    run.end = runs_->end();
  }
  // ReadAt does not see buffered bytes, so the runs must reach the file before Holds or WriteIndex
  // can use them.
  int err = runs_->Flush();
  if (err != 0) return err;
  for (size_t k = 0; k < indexes_.size(); ++k) {
    indexes_[k].runs.push_back(std::move(made[k]));
    ForgetHeld(indexes_[k]);
  }
  held_bytes_ = 0;
  return 0;
}

void SortedLoad::ForgetHeld(Index& ix) {
  // Swapping with an empty temporary gives the memory back, where clear() would keep the capacity.
  // The index's runs are left alone.
  std::string().swap(ix.arena);
  std::vector<Item>().swap(ix.items);
  std::vector<uint64_t>().swap(ix.slots);
  ix.slots_used = 0;
}

// Appends index k's entries in (key, id) order: its runs and what is still
// held, merged.  Of equal keys the earlier source has the smaller ids.
int SortedLoad::WriteIndex(size_t k, MDB_txn* txn, MDB_dbi dbi) {
  Index& ix = indexes_[k];
  std::vector<uint64_t>().swap(ix.slots);  // no longer asked
  std::stable_sort(ix.items.begin(), ix.items.end(),
                   [&ix](const Item& a, const Item& b) { return Before(ix, a, b); });
  struct Head {
    HeldEntry entry;
    size_t source;  // a run, or (the last) the held entries
  };
  // Held entries are numbered after all runs because their ids are the newest; the tie-break on
  // source relies on this.
  const size_t held_source = ix.runs.size();
  std::vector<RunReader> readers;
  readers.reserve(ix.runs.size());
  for (const Run& run : ix.runs) readers.emplace_back(runs_.get(), run.begin, run.end);
  size_t next_item = 0;
  // The next entry of a source: 0 with *more, or an errno value.
  auto advance = [&](size_t source, HeldEntry* out, bool* more) {
    if (source < held_source) return readers[source].Next(out, more);
    *more = next_item < ix.items.size();
    if (*more) {
      const Item& item = ix.items[next_item++];
      const uint8_t* e = At(ix.arena, item.offset);
      *out = HeldEntry{e, e + kEntryHead, item.length};
    }
    return 0;
  };
  // The standard heap keeps its greatest element in front, so the order is reversed to bring out
  // the smallest key. If run 0 has key K with id 5 and the held entries have K with id 900, run 0
  // goes first.
  auto after = [](const Head& a, const Head& b) {
    int c = CompareKeys(a.entry.key, a.entry.length, b.entry.key, b.entry.length);
    return c != 0 ? c > 0 : a.source > b.source;
  };
  std::vector<Head> heap;
  for (size_t s = 0; s <= held_source; ++s) {
    Head h{HeldEntry{}, s};
    bool more = false;
    int err = advance(s, &h.entry, &more);
    if (err != 0) return err;
    if (more) heap.push_back(h);
  }
  std::make_heap(heap.begin(), heap.end(), after);

  StepHook hook = step_hook.load();
  MDB_cursor* c;
  int rc = mdb_cursor_open(txn, dbi, &c);
  if (rc != MDB_SUCCESS) return rc;
  uint8_t last_key[255];
  size_t last_length = 0;
  for (size_t i = 0; rc == MDB_SUCCESS && !heap.empty(); ++i) {
    if (hook) rc = hook(Step::kAppend, static_cast<unsigned>(k), i);
    if (rc != MDB_SUCCESS) break;
    std::pop_heap(heap.begin(), heap.end(), after);
    Head& h = heap.back();
    // last_key is uninitialised until one entry has been written, hence the test on i.
    const bool same = i > 0 && CompareKeys(h.entry.key, h.entry.length, last_key, last_length) == 0;
    MDB_val kv{h.entry.length, const_cast<uint8_t*>(h.entry.key)};
    MDB_val dv{8, const_cast<uint8_t*>(h.entry.id)};
    rc = mdb_cursor_put(c, &kv, &dv, same ? MDB_APPENDDUP : MDB_APPEND);
    if (rc != MDB_SUCCESS) break;
    // The key is copied before advance, which may refill the reader's buffer and overwrite the
    // bytes h.entry.key points to.
    std::memcpy(last_key, h.entry.key, h.entry.length);
    last_length = h.entry.length;
    bool more = false;
    rc = advance(h.source, &h.entry, &more);
    if (!more)
      heap.pop_back();
    else
      std::push_heap(heap.begin(), heap.end(), after);
  }
  mdb_cursor_close(c);
  return rc;
}

int SortedLoad::Write(MDB_txn* txn, const MDB_dbi* index) {
  if (!holding_) return MDB_SUCCESS;
  // Cleared before any writing, so a second call does nothing.
  holding_ = false;
  int rc = MDB_SUCCESS;
  for (size_t k = 0; rc == MDB_SUCCESS && k < indexes_.size(); ++k) {
    rc = WriteIndex(k, txn, index[k]);
    // Freed as each index is written: the next sorts in less memory.
    ForgetHeld(indexes_[k]);
  }
  // Happens after a failure as well: the entries are gone and Write cannot simply be called again.
  // The caller has to abort and insert the records anew.
  Drop();
  return rc;
}

void SortedLoad::Drop() {
  holding_ = false;
  held_bytes_ = 0;
  std::vector<Index>().swap(indexes_);
  runs_.reset();
}

}  // namespace recmgr
