// Where the tool's output goes.  Standard output carries only results: the
// tool writes them to its own stream on the original standard output.  The
// library prints its lines (Shift-JIS) to the process's standard output,
// which is a pipe once capture_library_lines() ran; pass_library_lines()
// moves what it wrote to standard error, converted to UTF-8 unless the mode
// is raw.  Only info's statistics report, which is that command's result,
// goes to standard output.
#ifndef LKUP_TOOL_OUTPUT_H
#define LKUP_TOOL_OUTPUT_H

#include <cstdio>
#include <string>
#include <string_view>

#include "text_field.h"

namespace lkup_tool {

// Sets up the capture; called once, after the command line is parsed.
void capture_library_lines(TextMode mode);

// The tool's standard output (the original one).
std::FILE* tool_out();

// What the library printed since the last call, converted.  Occurrences of
// verbatim (a file name the caller passed, which is the system's bytes and
// not Shift-JIS) are copied unconverted.
std::string take_library_lines(std::string_view verbatim = {});

// Writes what the library printed since the last call to standard error.
void pass_library_lines(std::string_view verbatim = {});

// Standard output was closed when the tool started: every write to it
// fails as a write to a closed descriptor does (EBADF).
void standard_output_was_closed();
bool standard_output_closed();

// Writes bytes to the tool's output; false once the output has failed.
bool write_out(std::string_view bytes);

// After write_out failed: true if the reader went away (a broken pipe),
// which ends a listing quietly.
bool output_closed_by_reader();

// Flushes the tool's output; false on a write error other than a reader
// that went away, said once however often it is asked.  Every command ends
// with it.
bool finish_output();

}  // namespace lkup_tool

#endif  // LKUP_TOOL_OUTPUT_H
