// file_spec.cc - checking a creation block, and building index keys.
#include "file_spec.h"

#include <cstring>

#include "recmgr.h"

namespace recmgr {
namespace {

// Assembles the value byte by byte, low byte first, so neither alignment nor the host's byte order
// matters: 0x00 0x02 reads as 512.
uint16_t ReadU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// The extended flag wins over the binary flag; the type byte counts only when it is set.
uint8_t KeyType(uint16_t flags, uint8_t extended_type) {
  if (flags & RM_KEY_EXTENDED_TYPE) return extended_type;
  return (flags & RM_KEY_BINARY) ? RM_KEY_TYPE_UNSIGNED_BINARY : RM_KEY_TYPE_STRING;
}

// Upper-cases ASCII letters, stepping over both bytes of every Shift-JIS
// double-byte character: its second byte (0x40-0xFC) may look like a
// letter, and folding it would merge distinct characters (0x83 0x41 and
// 0x83 0x61 are two katakana).
void FoldInto(const uint8_t* in, size_t n, uint8_t* out) {
  // Keys are mostly NUL padding, which folds to itself: fold only what
  // precedes it.
  size_t used = rm_trimmed_length(in, n);
  if (used < n) std::memset(out + used, 0, n - used);
  for (size_t i = 0; i < used; ++i) {
    uint8_t b = in[i];
    // The bound is n, not used, so a lead byte just before the padding still takes its NUL as
    // second byte. A lead byte that ends the segment has no partner and is copied alone.
    if (rm_is_sjis_lead_byte(b) && i + 1 < n) {
      out[i] = b;
      out[i + 1] = in[i + 1];
      ++i;
    } else {
      out[i] = (b >= 'a' && b <= 'z') ? uint8_t(b - 'a' + 'A') : b;
    }
  }
}

}  // namespace

// Fills a local spec and moves it to *out only at the end, so a refused block leaves *out
// untouched.
Status FileSpec::Parse(const uint8_t* block, size_t size, FileSpec* out) {
  if (block == nullptr || size < kSpecHeaderSize) return RM_STATUS_DATA_BUFFER_LENGTH;
  FileSpec spec;
  spec.record_length = ReadU16(block);
  spec.page_size = ReadU16(block + 2);
  uint16_t key_count = ReadU16(block + 4);
  spec.flags = ReadU16(block + 10);

  if (spec.page_size < 512 || spec.page_size > 4096 || spec.page_size % 512)
    return RM_STATUS_PAGE_SIZE_ERROR;
  if (key_count < 1 || key_count > kMaxKeys) return RM_STATUS_NUMBER_OF_KEYS;
  if (spec.record_length < kMinRecordLength || spec.record_length > kMaxRecordLength)
    return RM_STATUS_INVALID_RECORD_LENGTH;

  size_t at = kSpecHeaderSize;
  for (unsigned k = 0; k < key_count; ++k) {
    KeySpec key;
    bool more = true;
    while (more) {
      // Cannot wrap: at starts no greater than size and advances only after this check. With 40
      // bytes, the first segment ends at 32 and a second finds only 8 left.
      if (size - at < kSegmentSpecSize) return RM_STATUS_DATA_BUFFER_LENGTH;
      const uint8_t* s = block + at;
      at += kSegmentSpecSize;
      uint16_t position = ReadU16(s);
      uint16_t length = ReadU16(s + 2);
      uint16_t flags = ReadU16(s + 4);
      uint8_t type = KeyType(flags, s[10]);
      // The limit is on the sum over the segments: 200 followed by 56 makes 256 and is refused.
      if (length < 1 || length > kMaxKeyLength || key.length + length > kMaxKeyLength)
        return RM_STATUS_INVALID_KEY_LENGTH;
      // Positions count from 1. In a 100-byte record, length 10 fits at position 91 but not at 92.
      if (position < 1 || position - 1 + length > spec.record_length)
        return RM_STATUS_INVALID_KEY_POSITION;
      if (type != RM_KEY_TYPE_STRING && type != RM_KEY_TYPE_UNSIGNED_BINARY)
        return RM_STATUS_KEY_TYPE_ERROR;
      if (key.segments.empty()) key.duplicates = flags & RM_KEY_DUPLICATES;
      key.segments.push_back({uint16_t(position - 1), length, flags, type});
      key.length = uint16_t(key.length + length);
      more = flags & RM_KEY_SEGMENTED;
    }
    spec.keys.push_back(std::move(key));
  }
  // Bytes after the last segment are left out of the image.
  spec.image.assign(block, block + at);
  *out = std::move(spec);
  return RM_STATUS_SUCCESS;
}

// Neither key nor the record's size is checked here; Parse has kept every segment inside the fixed
// part.
void BuildIndexKey(const FileSpec& spec, unsigned key, const uint8_t* record, uint8_t* out) {
  for (const KeySegment& s : spec.keys[key].segments) {
    if (s.flags & RM_KEY_CASE_INSENSITIVE)
      FoldInto(record + s.offset, s.length, out);
    else
      std::memcpy(out, record + s.offset, s.length);
    out += s.length;
  }
}

// Here in holds the segments back to back, so it advances with out instead of using record
// offsets.
void FoldKey(const KeySpec& key, const uint8_t* in, uint8_t* out) {
  for (const KeySegment& s : key.segments) {
    if (s.flags & RM_KEY_CASE_INSENSITIVE)
      FoldInto(in, s.length, out);
    else
      std::memcpy(out, in, s.length);
    in += s.length;
    out += s.length;
  }
}

void CopyRecordKey(const FileSpec& spec, unsigned key, const uint8_t* record, uint8_t* out) {
  for (const KeySegment& s : spec.keys[key].segments) {
    std::memcpy(out, record + s.offset, s.length);
    out += s.length;
  }
}

}  // namespace recmgr
