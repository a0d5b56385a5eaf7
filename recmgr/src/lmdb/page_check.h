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

#include "status_code.h"

namespace recmgr {

struct PageCheckResult {
  bool ok = true;
  // No meta page holds the snapshot asked for: a writer has committed
  // twice since, so a newer snapshot should be checked instead.
  bool snapshot_gone = false;
  uint64_t page = 0;            // where the first fault was found
  const char* fault = nullptr;  // what it was (static text)
};

// Checks snapshot txnid of an LMDB file whose first size bytes are at
// image, with pages of psize bytes: the snapshot's meta page, then every
// page of the free list, the main database and each named database
// (with their duplicate sub-pages and sub-databases).
PageCheckResult CheckLmdbImage(const uint8_t* image, size_t size, size_t psize, uint64_t txnid);

// Checks the snapshot that a new read transaction of env sees.  Returns
// 0, 30 (the file is damaged) or 2 (it could not be read).
Status CheckLmdbPages(MDB_env* env);

}  // namespace recmgr

#endif  // RECMGR_LMDB_PAGE_CHECK_H
