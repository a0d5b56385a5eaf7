// Built when the library or the record manager is not part of the build:
// only the baselines run.
#include <cstdio>

#include "harness.h"

namespace bench {

void prepare_library(Context&) {
  std::fprintf(stderr,
               "bench: the library or the record manager is not built; "
               "only the baselines run\n");
}
void register_library_lookup(Context&, const std::string&) {}
void register_library_insert(Context&) {}
void register_library_open_close(Context&) {}
void register_library_threads(Context&) {}
void register_library_scale(Context&) {}
void run_library_measures(Context&) {}
void finish_library_rows() {}
void prepare_postgres(Context& ctx) {
  if (!ctx.options.postgresql && ctx.options.pg_skipped.empty()) return;
  std::string line = "postgresql rows skipped: the library is not built";
  std::fprintf(stderr, "bench: %s\n", line.c_str());
  ctx.notes.push_back(line);
}
void register_postgres_rows(Context&) {}
void finish_postgres_rows(Context&) {}

}  // namespace bench
