// Where the tool's output goes.  The tool writes its results to its own
// stream on the original standard output.  The library prints its lines
// (Shift-JIS) to the process's standard output, which is a pipe once
// capture_library_lines() ran; pass_library_lines() moves what it wrote to
// a stream of the tool's, converted to UTF-8 unless the mode is raw.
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
std::FILE *tool_out();

// Writes what the library printed since the last call to dest.  Occurrences
// of verbatim (a file name the caller passed, which is the system's bytes
// and not Shift-JIS) are copied unconverted.
void pass_library_lines(std::FILE *dest, std::string_view verbatim = {});

// Writes bytes to the tool's output; false once the output has failed.
bool write_out(std::string_view bytes);

// After write_out failed: true if the reader went away (a broken pipe),
// which ends a listing quietly.
bool output_closed_by_reader();

// Flushes the tool's output; false (with a message) on a write error other
// than a reader that went away.
bool finish_output();

}  // namespace lkup_tool

#endif  // LKUP_TOOL_OUTPUT_H
