// The text the user's locale expects on the command line and the terminal.
// A Shift-JIS locale (ja_JP.SJIS and the like) already speaks the file's
// code page, so the tool then passes texts unconverted, as --raw does;
// every other locale gets UTF-8.
#ifndef LKUP_TOOL_LOCALE_TEXT_H
#define LKUP_TOOL_LOCALE_TEXT_H

#include <string>

namespace lkup_tool {

// The locale's codeset, upper case ("UTF-8", "SHIFT_JIS"): what
// nl_langinfo says once setlocale() took the locale, or else what the name
// in LC_ALL, LC_CTYPE or LANG says after its dot (a locale that was not
// generated still tells what the terminal shows).  "" when none is named.
// On Windows the process's ANSI code page ("UTF-8", "CP932").
// (locale_codeset_posix.cc, locale_codeset_windows.cc.)
std::string locale_codeset();

// Takes the user's locale from the environment for what the tool uses of
// it: characters (the codeset above), messages (strerror's) and numbers
// (sizes and seconds with a decimal point), as setlocale(LC_ALL, "") does
// for them.
void take_user_locale();

// True when codeset names Shift-JIS or one of its Windows forms (CP932).
bool is_shift_jis_codeset(const std::string& codeset);

}  // namespace lkup_tool

#endif  // LKUP_TOOL_LOCALE_TEXT_H
