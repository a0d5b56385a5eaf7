// raw_record_codec.h - the form the raw LMDB baseline stores records in,
// shared by the store and the one-shot probe.
#ifndef BENCH_RAW_RECORD_CODEC_H
#define BENCH_RAW_RECORD_CODEC_H

#include <lmdb.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace bench {

// Records are stored as the record manager stores those of a file with data
// compression: the length, then every run of NULs as a NUL and the run's
// length (varints), other bytes as they are.
inline void put_varint(std::string& out, size_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(v | 0x80));
  out.push_back(static_cast<char>(v));
}

inline bool get_varint(const unsigned char*& p, const unsigned char* end, size_t& v) {
  v = 0;
  for (int shift = 0; shift < 32 && p < end; shift += 7) {
    unsigned char b = *p++;
    v |= size_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

inline void encode(std::string_view in, std::string& out) {
  out.clear();
  put_varint(out, in.size());
  for (size_t i = 0; i < in.size();) {
    if (in[i] != 0) {
      out.push_back(in[i++]);
      continue;
    }
    size_t run = 1;
    while (i + run < in.size() && in[i + run] == 0) ++run;
    out.push_back('\0');
    put_varint(out, run);
    i += run;
  }
}

// Decodes straight into the caller's buffer, at most room bytes of it;
// returns the record's length, or 0 if the stored form is damaged.  The
// bytes up to each NUL run are one copy, as the record manager decodes.
inline size_t decode(const MDB_val& v, unsigned char* out, size_t room) {
  const unsigned char* p = static_cast<const unsigned char*>(v.mv_data);
  const unsigned char* end = p + v.mv_size;
  size_t length, at = 0;
  if (!get_varint(p, end, length)) return 0;
  while (p < end && at < room) {
    if (*p != 0) {
      const void* nul = std::memchr(p, 0, size_t(end - p));
      size_t span = nul ? size_t(static_cast<const unsigned char*>(nul) - p) : size_t(end - p);
      if (span > room - at) span = room - at;
      std::memcpy(out + at, p, span);
      at += span;
      p += span;
      continue;
    }
    ++p;
    size_t run;
    if (!get_varint(p, end, run)) return 0;
    if (run > room - at) run = room - at;
    std::memset(out + at, 0, run);
    at += run;
  }
  return length;
}

}  // namespace bench

#endif  // BENCH_RAW_RECORD_CODEC_H
