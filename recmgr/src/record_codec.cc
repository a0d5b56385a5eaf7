// record_codec.cc - NUL-run encoding of stored records.
#include "record_codec.h"

#include <cstring>

namespace recmgr {
namespace {

uint8_t* PutVarint(size_t v, uint8_t* out) {
  while (v >= 0x80) {
    *out++ = uint8_t(v | 0x80);
    v >>= 7;
  }
  *out++ = uint8_t(v);
  return out;
}

// Reads a varint of at most 32 bits from [*p, end); false if damaged.
bool GetVarint(const uint8_t** p, const uint8_t* end, size_t* v) {
  size_t value = 0;
  for (int shift = 0; shift < 32; shift += 7) {
    if (*p == end) return false;
    uint8_t b = *(*p)++;
    value |= size_t(b & 0x7F) << shift;
    if (!(b & 0x80)) {
      *v = value;
      return true;
    }
  }
  return false;
}

}  // namespace

size_t EncodeRecord(const uint8_t* in, size_t n, uint8_t* out) {
  uint8_t* o = PutVarint(n, out);
  for (size_t i = 0; i < n;) {
    if (in[i] != 0) {
      // Bytes up to the next NUL go as they are: one copy.
      const void* nul = std::memchr(in + i, 0, n - i);
      const size_t span = nul ? size_t(static_cast<const uint8_t*>(nul) - (in + i)) : n - i;
      std::memcpy(o, in + i, span);
      o += span;
      i += span;
      continue;
    }
    // A run of NULs (a key field's padding), eight bytes at a time.
    size_t run = 1;
    for (uint64_t word; i + run + 8 <= n; run += 8) {
      std::memcpy(&word, in + i + run, 8);
      if (word != 0) break;
    }
    while (i + run < n && in[i + run] == 0) ++run;
    *o++ = 0;
    o = PutVarint(run, o);
    i += run;
  }
  return size_t(o - out);
}

bool DecodedLength(const uint8_t* in, size_t n, size_t* length) {
  const uint8_t* p = in;
  return GetVarint(&p, in + n, length);
}

bool DecodeRecord(const uint8_t* in, size_t n, uint8_t* out, size_t length) {
  const uint8_t* p = in;
  const uint8_t* end = in + n;
  size_t announced;
  if (!GetVarint(&p, end, &announced) || announced != length) return false;
  size_t at = 0;
  while (p < end) {
    if (*p != 0) {
      // Bytes up to the next NUL run are stored as they are: one copy.
      const void* nul = std::memchr(p, 0, size_t(end - p));
      const size_t span = nul ? size_t(static_cast<const uint8_t*>(nul) - p) : size_t(end - p);
      if (span > length - at) return false;
      std::memcpy(out + at, p, span);
      at += span;
      p += span;
      continue;
    }
    ++p;
    size_t run;
    if (!GetVarint(&p, end, &run) || run == 0 || run > length - at) return false;
    std::memset(out + at, 0, run);
    at += run;
  }
  return at == length;
}

bool DecodeStored(const uint8_t* in, size_t n, size_t max_length, std::vector<uint8_t>* out) {
  size_t length = 0;
  if (!DecodedLength(in, n, &length) || length > max_length) return false;
  out->resize(length);
  return DecodeRecord(in, n, out->data(), length);
}

}  // namespace recmgr
