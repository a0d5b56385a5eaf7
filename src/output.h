// The library's diagnostics channel: lines on the process's standard output,
// written with one stdio call each (printf, or fwrite for a line put together
// beforehand) so that lines from several threads never interleave within a
// line.
#ifndef LKUP_OUTPUT_H
#define LKUP_OUTPUT_H

namespace lkup {

// A caller's string as it is printed: a null pointer prints as "".
inline const char* printable(const char* text) { return text != nullptr ? text : ""; }

}  // namespace lkup

#endif  // LKUP_OUTPUT_H
