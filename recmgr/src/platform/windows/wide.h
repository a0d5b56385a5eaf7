// wide.h - text between the caller's code page, UTF-16 and UTF-8, for the
// Windows forms of the platform seam.
#ifndef RECMGR_PLATFORM_WINDOWS_WIDE_H
#define RECMGR_PLATFORM_WINDOWS_WIDE_H

#include <string>

namespace recmgr {
namespace platform {

// The code page the process's file functions take names in: ANSI unless
// the application switched them to OEM (SetFileApisToOEM).
unsigned CallerCodePage();

// Text of code_page to UTF-16 and back; false (and nothing guessed) where
// a byte or a character has no counterpart.
bool Widen(const char* text, unsigned code_page, std::wstring* out);
bool Narrow(const std::wstring& text, unsigned code_page, std::string* out);

// Widen(name, CallerCodePage()); on failure errno-style EILSEQ is the
// caller's to report.
bool WideName(const char* name, std::wstring* out);

}  // namespace platform
}  // namespace recmgr

#endif  // RECMGR_PLATFORM_WINDOWS_WIDE_H
