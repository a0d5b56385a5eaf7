// The tool's exit statuses.
#ifndef LKUP_TOOL_EXIT_CODES_H
#define LKUP_TOOL_EXIT_CODES_H

namespace lkup_tool {

enum ExitCode {
  kExitOk = 0,            // success
  kExitNotFound = 1,      // find: nothing matched
  kExitUsage = 2,         // bad usage, bad input, or the tool's own I/O failed
  kExitRecordManager = 3  // a record-manager call failed, or check found faults
};
// Stopped by a signal, cleanly, nothing half-done: 128 + the signal's
// number (interrupted_exit_status() in signals.h).

}  // namespace lkup_tool

#endif  // LKUP_TOOL_EXIT_CODES_H
