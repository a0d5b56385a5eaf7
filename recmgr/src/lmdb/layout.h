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
