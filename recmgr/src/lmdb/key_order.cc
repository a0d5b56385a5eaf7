// key_order.cc - LMDB's default key order, eight bytes at a time.
#include "lmdb/key_order.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace recmgr {
namespace {

// Eight bytes as one number that orders as they do under memcmp.
inline uint64_t Load8(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  return w;
}

inline int Sign(uint64_t x, uint64_t y) { return (x > y) - (x < y); }

}  // namespace

int OrderKeys(const MDB_val* a, const MDB_val* b) {
  const uint8_t* p = static_cast<const uint8_t*>(a->mv_data);
  const uint8_t* q = static_cast<const uint8_t*>(b->mv_data);
  const size_t na = a->mv_size, nb = b->mv_size;
  if (na == 8 && nb == 8) return Sign(Load8(p), Load8(q));  // ids
  size_t n = na < nb ? na : nb;
  for (; n >= 8; n -= 8, p += 8, q += 8) {
    const uint64_t x = Load8(p), y = Load8(q);
    if (x != y) return Sign(x, y);
  }
  for (; n > 0; --n, ++p, ++q)
    if (*p != *q) return int(*p) - int(*q);
  return Sign(na, nb);
}

int UseKeyOrder(MDB_txn* txn, MDB_dbi dbi, bool duplicates) {
  int rc = mdb_set_compare(txn, dbi, OrderKeys);
  if (rc == MDB_SUCCESS && duplicates) rc = mdb_set_dupsort(txn, dbi, OrderKeys);
  return rc;
}

}  // namespace recmgr
