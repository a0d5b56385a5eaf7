// What of a file the page cache holds, and dropping a file from it: for
// the rows measured with a cold cache.
#ifndef LKUP_BENCH_PAGE_CACHE_H
#define LKUP_BENCH_PAGE_CACHE_H

#include <string>

namespace bench {

// The share of path's pages in the page cache (mincore of a fresh map,
// which itself brings nothing in).
double cached_share(const std::string& path);

// Drops a file and its lock file ("<path>-lock"; also SQLite's "-wal" and
// "-shm" where they are) from the page cache: written back first, since a
// dirty page is not dropped.  drop_all: also every clean page of the
// machine (/proc/sys/vm/drop_caches, root only), when the file alone did
// not go.
void drop_from_cache(const std::string& path, bool drop_all);

}  // namespace bench

#endif
