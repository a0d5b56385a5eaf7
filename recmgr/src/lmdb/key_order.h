// key_order.h - the order of every key and duplicate in recmgr's LMDB
// databases, compared faster than LMDB's default.
//
// LMDB orders keys (and a sorted key's duplicates) by memcmp over the
// shorter length, the shorter first when that is equal.  Descents compare
// a key some twenty times; with the default each compare is a call through
// LMDB to memcmp.  OrderKeys gives the same order eight bytes at a time,
// and for the 8-byte ids (records' keys, indexes' duplicates) in one
// comparison: a file's pages are laid out as before, and any program that
// opens the file with LMDB's default reads it as before.
#ifndef RECMGR_LMDB_KEY_ORDER_H
#define RECMGR_LMDB_KEY_ORDER_H

#include <lmdb.h>

namespace recmgr {

// Negative, zero or positive as a sorts before, with or after b in LMDB's
// default order of keys.
int OrderKeys(const MDB_val* a, const MDB_val* b);

// Sets OrderKeys as dbi's key order, and as its duplicates' if it has
// sorted duplicates, in txn, which opened dbi and has not read it yet.
int UseKeyOrder(MDB_txn* txn, MDB_dbi dbi, bool duplicates);

}  // namespace recmgr

#endif  // RECMGR_LMDB_KEY_ORDER_H
