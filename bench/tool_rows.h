// The tool's load, check and dump of the data set, on an LMDB file and on
// a postgresql: file, measured side by side in the same run.
#ifndef LKUP_BENCH_TOOL_ROWS_H
#define LKUP_BENCH_TOOL_ROWS_H

#include "harness.h"

namespace bench {

// Adds tool_load/lkup_pg (beside prepare_data's tool_load/lkup, which the
// runs here may better), tool_check/lkup[_pg] and tool_dump/lkup[_pg] with
// their goals.  Without the tool nothing; without a server the LMDB rows.
void run_tool_rows(Context& ctx);

}  // namespace bench

#endif
