// layout.h - how recmgr lays a file out inside one LMDB environment.
//
// A file is one LMDB environment in a single file (MDB_NOSUBDIR) with its
// lock file beside it ("<name>-lock").  Named databases inside:
//   spec      "spec" -> the creation block as created (FileSpec::image)
//   records   8-byte big-endian id -> the record as stored
//   index.K   index key of key K, trailing NULs trimmed to at least one
//             byte -> 8-byte big-endian ids (MDB_DUPSORT | MDB_DUPFIXED)
// Trimming keeps the order of fixed-length keys (a trimmed key is a prefix
// of its full key followed only by NULs), and big-endian ids sorted as
// duplicates keep insertion order among equal keys.
#ifndef RECMGR_LMDB_LAYOUT_H
#define RECMGR_LMDB_LAYOUT_H

#include <lmdb.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "rm_protocol.h"

#include "storage.h"

namespace recmgr {

constexpr char kSpecDb[] = "spec";
constexpr char kSpecKey[] = "spec";
constexpr char kRecordsDb[] = "records";
constexpr unsigned kIndexFlags = MDB_DUPSORT | MDB_DUPFIXED;
// LMDB's meta page: a page header (16 bytes, 12 in a 32-bit build), then
// this magic in host order.
constexpr uint32_t kLmdbMagic = 0xBEEFC0DE;
constexpr size_t kLmdbMagicOffset = sizeof(size_t) + 8;  // after the page header

// The word size (4 or 8 bytes) of the LMDB build that made a file whose
// first n bytes are head, read from its first meta page: LMDB 0.9 lays
// pages out in machine words (page numbers, sizes), so a 32-bit build's
// file has 12-byte page headers and a 64-bit one's 16.  Page 0's number
// (a word of zeros), then 2 bytes, the flags (P_META), 4 more, the magic
// and the data version (1).  0 when head is no LMDB meta page of either.
inline unsigned LmdbWordSize(const uint8_t* head, size_t n) {
  for (unsigned word : {8u, 4u}) {
    if (n < word + 16) continue;
    uint64_t pgno = 0;
    uint16_t flags;
    uint32_t magic, version;
    std::memcpy(&pgno, head, word);
    std::memcpy(&flags, head + word + 2, 2);
    std::memcpy(&magic, head + word + 8, 4);
    std::memcpy(&version, head + word + 12, 4);
    if (pgno == 0 && (flags & 0x08) && magic == kLmdbMagic && version == 1) return word;
  }
  return 0;
}

inline void PutId(RecordId id, uint8_t out[8]) {
  for (int i = 7; i >= 0; --i, id >>= 8) out[i] = uint8_t(id);
}

inline RecordId GetId(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  RecordId id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | b[i];
  return id;
}

// The stored length of a key: without its trailing NULs, but at least one
// byte (LMDB takes no empty key).
inline size_t TrimmedLength(const uint8_t* key, size_t n) {
  const size_t trimmed = rm_trimmed_length(key, n);
  return trimmed > 0 || n == 0 ? trimmed : 1;
}

inline std::string IndexDbName(unsigned k) { return "index." + std::to_string(k); }

}  // namespace recmgr

#endif  // RECMGR_LMDB_LAYOUT_H
