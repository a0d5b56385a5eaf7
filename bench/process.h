// Running the programs a benchmark measures from outside: the tool, and the
// lookup process whose memory is measured.
#ifndef LKUP_BENCH_PROCESS_H
#define LKUP_BENCH_PROCESS_H

#include <string>
#include <vector>

namespace bench {

// Runs argv[0] (a path) with stdout to out_path (empty: /dev/null) and
// stderr to err_path; returns its exit status, or -1 if it did not run or
// was killed.
int run_program(const std::vector<std::string>& argv, const std::string& out_path,
                const std::string& err_path);

}  // namespace bench

#endif
