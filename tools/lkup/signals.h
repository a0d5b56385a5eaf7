// Ctrl-C stops a load or a listing at the next entry, so the file is closed
// cleanly (a load is rolled back) and the stop is reported once.  A broken
// pipe shows as a write error rather than killing the process.
#ifndef LKUP_TOOL_SIGNALS_H
#define LKUP_TOOL_SIGNALS_H

namespace lkup_tool {

void install_signal_handlers();
bool interrupted();
// Ctrl-C also ends a read of fd that is waiting for input.
void stop_input_on_interrupt(int fd);

}  // namespace lkup_tool

#endif  // LKUP_TOOL_SIGNALS_H
