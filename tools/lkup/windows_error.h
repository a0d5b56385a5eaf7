// The errno value for a Windows error code, for the Windows forms of the
// tool's seams (their callers speak errno, as on POSIX).
#ifndef LKUP_TOOL_WINDOWS_ERROR_H
#define LKUP_TOOL_WINDOWS_ERROR_H

namespace lkup_tool {

int errno_from_windows_error(unsigned long error);

}  // namespace lkup_tool

#endif  // LKUP_TOOL_WINDOWS_ERROR_H
