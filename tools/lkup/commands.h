// The command table: each subcommand's name, one-line summary, the options
// it adds to the parser, and the function that runs it.  One source file
// per command.
#ifndef LKUP_TOOL_COMMANDS_H
#define LKUP_TOOL_COMMANDS_H

#include <string>

#include "text_field.h"

namespace CLI {
class App;
}

namespace lkup_tool {

struct GlobalOptions {
  bool raw = false;  // texts are CP932 bytes in arguments, input and output
  bool shift_jis_locale = false;  // the locale speaks CP932 already: as raw
  TextMode mode() const { return raw || shift_jis_locale ? TextMode::kRaw : TextMode::kUtf8; }
};

struct Command {
  const char* name;
  const char* summary;
  void (*define)(CLI::App& command);
  int (*run)(const GlobalOptions& global);  // returns the exit status
};

extern const Command kCreateCommand;
extern const Command kLoadCommand;
extern const Command kFindCommand;
extern const Command kDumpCommand;
extern const Command kInfoCommand;
extern const Command kCheckCommand;
extern const Command kSalvageCommand;
extern const Command kCopyCommand;
extern const Command kReplaceCommand;

// A command-line text as the file's bytes: converted to CP932 unless raw
// (on Windows, unless the process's code page is CP932).
// On failure writes "lkup: <what>: <reason>" and returns false.
bool argument_bytes(const std::string& argument, const char* what, TextMode mode,
                    std::string& bytes);

}  // namespace lkup_tool

#endif  // LKUP_TOOL_COMMANDS_H
