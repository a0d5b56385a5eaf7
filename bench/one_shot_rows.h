// The one-shot rows: one lookup by a program started for it, end to end
// (start to exit), warm and cold cache: `lkup find` on the entry file,
// beside the sqlite3 shell's query on the best SQLite file and mdb_stat on
// the raw LMDB file (which only reads the environment's meta pages: the
// least a program on an LMDB file does).
#ifndef LKUP_BENCH_ONE_SHOT_ROWS_H
#define LKUP_BENCH_ONE_SHOT_ROWS_H

#include <string>

#include "harness.h"

namespace bench {

struct OneShotFiles {
  std::string lkup;    // the entry file
  std::string sqlite;  // the best SQLite file (sqlite_best_store.h)
  std::string lmdb;    // the raw LMDB file
};

// After every other row, with none of the files mapped by this process.
void run_one_shot_rows(Context& ctx, const OneShotFiles& files);

}  // namespace bench

#endif
