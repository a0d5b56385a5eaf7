// Built when the library or the record manager is not part of the build:
// only the baselines run.
#include <cstdio>

#include "harness.h"

namespace bench {

void register_library_rows(Context &) {
  std::fprintf(stderr,
               "bench: the library or the record manager is not built; "
               "only the baselines run\n");
}
void run_library_measures(Context &) {}
void finish_library_rows() {}

}  // namespace bench
