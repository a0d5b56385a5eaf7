// The first-open rows: a new process that opens an entry file and makes one
// Find3 lookup, through the library and on raw LMDB, on the data set's file
// and on the largest scale file; start-to-answer time and peak resident
// memory, warm and cold cache.
#ifndef LKUP_BENCH_FIRST_OPEN_ROWS_H
#define LKUP_BENCH_FIRST_OPEN_ROWS_H

#include "harness.h"

namespace bench {

// Runs the rows as a benchmark run of their own, after the others: this
// process must no longer have any of the files mapped, since the kernel
// keeps a mapped page in the cache and the cold rows drop the files from
// it.  Adds the figures, goals and notes to ctx.
void run_first_open_rows(Context& ctx);

}  // namespace bench

#endif
