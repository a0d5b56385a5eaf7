// Ctrl-C (or SIGTERM) stops a load or a listing at the next entry, so the
// file is closed cleanly (a load is rolled back) and the stop is reported
// once.  A broken pipe shows as a write error rather than killing the
// process.  (signals_posix.cc; signals_windows.cc has the console's Ctrl-C
// and Ctrl-Break instead.)
#ifndef LKUP_TOOL_SIGNALS_H
#define LKUP_TOOL_SIGNALS_H

#include <string>

namespace lkup_tool {

void install_signal_handlers();
bool interrupted();
// The exit status of a stop by signal: 128 + its number (130 for Ctrl-C,
// 143 for SIGTERM).
int interrupted_exit_status();
// Ctrl-C also ends a read of fd that is waiting for input.
void stop_input_on_interrupt(int fd);

// While a call that has changed nothing yet may wait long (for another
// writer's lock), a signal ends the process at once, writing message to
// standard error first.  The message is copied.
void exit_at_once_on_interrupt(const std::string& message);
// Back to stopping at the next entry.
void stop_calmly_on_interrupt();

}  // namespace lkup_tool

#endif  // LKUP_TOOL_SIGNALS_H
