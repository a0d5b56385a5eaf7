// What the tool asks of the operating system about its standard streams
// and the files it writes itself, in one form for every platform
// (system_posix.cc and system_windows.cc; the build compiles one).
#ifndef LKUP_TOOL_SYSTEM_H
#define LKUP_TOOL_SYSTEM_H

#include <cstdio>
#include <string>

namespace lkup_tool {

// Gives a standard stream the tool was started without the null device,
// so that no file opened later takes its place (messages meant for it
// would land in that file); returns true when standard output was one.
// On Windows, also puts every standard stream that is not a console in
// binary mode (results and inputs are the same bytes as on POSIX), and a
// console in UTF-8 while the tool's code page is UTF-8.
bool prepare_standard_streams();

// Whether stream is a terminal (on Windows, a console).
bool is_terminal(std::FILE* stream);
// Whether stream is a terminal that can redraw a line (the progress bar:
// carriage return and "erase to the end of the line").
bool terminal_redraws_lines(std::FILE* stream);
// Whether the command line holds characters (Windows: UTF-16, handed to
// main in the process's code page) rather than any bytes (POSIX).
bool command_line_holds_characters();
// The keys that end input typed at the terminal ("Ctrl-D").
const char* end_of_input_keys();

// The size of the regular file open as stream; 0 for a pipe, a terminal,
// or when it is unknown.
unsigned long long regular_file_size(std::FILE* stream);

// A stream of its own on the standard output (the results'), or null.
std::FILE* duplicate_standard_output();
// Puts a pipe under the standard output, wide enough for far more than
// any one library call writes; returns its read end, which never waits,
// or -1 (then nothing changed).
int pipe_under_standard_output();
// What the pipe holds now, without waiting for more.
std::string read_waiting(int pipe_fd);
// Whether errno_value, after a failed write to standard output, means the
// reader went away (a broken pipe).
bool is_broken_pipe(int errno_value);

// Creates path as a new file for writing: never one that is there, never
// through a link, with the caller's default permissions (the umask, or on
// Windows the directory's inherited ACL).  0 with *out set, or an errno
// value.
int create_new_file(const std::string& path, std::FILE** out);
// Flushes stream and then its file's data to the disk: 0 or an errno value.
int sync_file(std::FILE* stream);

// Whether the record manager here keeps files in PostgreSQL
// ("postgresql:NAME"); our Windows build has no such backend.
bool keeps_files_in_databases();

// What this system adds to the record manager's word when a replace
// fails; "" where nothing.
const char* replace_failure_note();

}  // namespace lkup_tool

#endif  // LKUP_TOOL_SYSTEM_H
