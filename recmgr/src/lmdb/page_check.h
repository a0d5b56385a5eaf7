// page_check.h - a structural walk of an LMDB file's B-trees, done
// before recmgr trusts the file.
//
// LMDB keeps no checksums and trusts every page bound, node offset and
// child page number it reads: one wrong byte inside a page can end a
// reading process with an assertion, a bus error or an endless loop.  The
// walk visits each page of one snapshot once, reading nothing outside the
// file's image, and refuses what LMDB could not read safely.
#ifndef RECMGR_LMDB_PAGE_CHECK_H
#define RECMGR_LMDB_PAGE_CHECK_H

#include <lmdb.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "status_code.h"

namespace recmgr {

struct PageCheckResult {
  bool ok = true;
  // No meta page holds the snapshot asked for: a writer has committed
  // twice since, so a newer snapshot should be checked instead.
  bool snapshot_gone = false;
  uint64_t page = 0;            // where the first fault was found
  const char* fault = nullptr;  // what it was (static text)
  std::string database;         // whose page it was: a name, "main" or "free list"
};

// Checks snapshot txnid of an LMDB file whose first size bytes are at
// image, with pages of psize bytes: the snapshot's meta page, then every
// page of the free list, the main database and each named database
// (with their duplicate sub-pages and sub-databases).
PageCheckResult CheckLmdbImage(const uint8_t* image, size_t size, size_t psize, uint64_t txnid);

// What a salvage passed over.
struct SalvageCounts {
  uint64_t skipped_pages = 0;    // pages that failed their checks, with all below them
  uint64_t skipped_entries = 0;  // single entries that failed theirs
};

using SalvageVisit = std::function<void(const uint8_t* key, size_t key_size, const uint8_t* data,
                                        size_t data_size)>;

// Hands visit, in key order, every entry of the named database `only` of
// the LMDB file whose first size bytes are at image that can still be read
// safely: the walk checks each page as CheckLmdbImage does and passes over
// one that fails, with everything below it, instead of stopping.  The
// newest snapshot whose meta page is whole is read, or the older one when
// the newest leads to nothing.  False when no meta page is whole or none
// leads to the database.
bool SalvageLmdbImage(const uint8_t* image, size_t size, const std::string& only,
                      const SalvageVisit& visit, SalvageCounts* counts);

// "damaged at page 17 (database "records"): page flags wrong for its place".
std::string DescribeDamage(const PageCheckResult& r);

// Checks the snapshot that a new read transaction of env sees.  Returns
// 0, 30 (the file is damaged, the page and fault noted as the call's
// failure reason) or 2 (it could not be read).
Status CheckLmdbPages(MDB_env* env);

}  // namespace recmgr

#endif  // RECMGR_LMDB_PAGE_CHECK_H
