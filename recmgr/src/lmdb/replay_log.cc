// replay_log.cc - a write transaction's inserts, kept in chunks.
#include "lmdb/replay_log.h"

#include <atomic>
#include <cstring>
#include <new>

#include "lmdb/layout.h"

namespace recmgr {
namespace {

// A single insert's transaction needs one small chunk; a load's grow to
// this, so that no copy of the whole log is ever made.
constexpr size_t kFirstChunk = size_t(4) << 10;
constexpr size_t kLargestChunk = size_t(1) << 20;

std::atomic<size_t> limit{ReplayLog::kMaxBytes};

}  // namespace

void ReplayLog::SetLimitForTest(size_t bytes) { limit = bytes; }

void ReplayLog::GiveUp() {
  whole_ = false;
  std::vector<std::vector<uint8_t>>().swap(chunks_);
  bytes_ = 0;
}

void ReplayLog::Add(RecordId id, const uint8_t* stored, size_t stored_length,
                    const uint8_t* const* keys, const FileSpec& spec) {
  if (!whole_) return;
  size_t need = 8 + 4 + stored_length;
  size_t key_lengths[kMaxKeys];
  for (size_t k = 0; k < spec.keys.size(); ++k) {
    key_lengths[k] = rm_trimmed_length(keys[k], spec.keys[k].length);
    need += 1 + key_lengths[k];
  }
  if (bytes_ + need > limit.load(std::memory_order_relaxed)) return GiveUp();
  try {
    if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < need) {
      size_t capacity = chunks_.empty() ? kFirstChunk : chunks_.back().capacity() * 2;
      if (capacity > kLargestChunk) capacity = kLargestChunk;
      if (capacity < need) capacity = need;
      chunks_.emplace_back();
      chunks_.back().reserve(capacity);
    }
  } catch (const std::bad_alloc&) {
    return GiveUp();
  }
  std::vector<uint8_t>& chunk = chunks_.back();
  const size_t at = chunk.size();
  chunk.resize(at + need);  // within its capacity: no allocation
  uint8_t* p = chunk.data() + at;
  PutId(id, p);
  p += 8;
  const uint32_t length = uint32_t(stored_length);
  std::memcpy(p, &length, 4);
  p += 4;
  if (stored_length > 0) std::memcpy(p, stored, stored_length);
  p += stored_length;
  for (size_t k = 0; k < spec.keys.size(); ++k) {
    *p++ = uint8_t(key_lengths[k]);
    std::memcpy(p, keys[k], key_lengths[k]);
    p += key_lengths[k];
  }
  bytes_ += need;
  ++entries_;
}

void DecodeReplayEntry(const uint8_t** at, const FileSpec& spec,
                       uint8_t (*keys)[kMaxKeyLength], ReplayLog::Entry* out) {
  const uint8_t* p = *at;
  out->id = GetId(p);
  p += 8;
  uint32_t length;
  std::memcpy(&length, p, 4);
  p += 4;
  out->stored = p;
  out->stored_length = length;
  p += length;
  for (size_t k = 0; k < spec.keys.size(); ++k) {
    const size_t n = *p++;
    // The key as Insert had it: its bytes, then the NULs trimmed off.
    std::memcpy(keys[k], p, n);
    std::memset(keys[k] + n, 0, spec.keys[k].length - n);
    out->keys[k] = keys[k];
    p += n;
  }
  *at = p;
}

}  // namespace recmgr
