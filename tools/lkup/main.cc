// lkup: make, fill, search, dump and check entry files from the command line.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <fcntl.h>

#include "commands.h"
#include "cp932.h"
#include "exit_codes.h"
#include "lkup.h"
#include "output.h"
#include "signals.h"

namespace lkup_tool {

bool argument_bytes(const std::string &argument, const char *what, TextMode mode, std::string &bytes) {
  bytes.clear();
  if (mode == TextMode::kRaw) {
    bytes = argument;
    return true;
  }
  std::string why = utf8_to_cp932(argument, bytes);
  if (why.empty()) return true;
  std::fprintf(stderr, "lkup: %s: %s\n", what, why.c_str());
  return false;
}

namespace {

const Command *const kCommands[] = {&kCreateCommand, &kLoadCommand, &kFindCommand,
                                    &kDumpCommand,   &kInfoCommand, &kCheckCommand};

std::string failure_message(const CLI::App *, const CLI::Error &e) {
  return std::string("lkup: ") + e.what() + "\n(lkup --help lists the commands; lkup help COMMAND shows one)\n";
}

}  // namespace
}  // namespace lkup_tool

int main(int argc, char **argv) {
  using namespace lkup_tool;
  // A standard stream started closed must not be reused by a file the
  // record manager opens: messages meant for it would land in that file.
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  std::setlocale(LC_ALL, "");
  install_signal_handlers();

  CLI::App app("Make, fill, search, dump and check entry files.\n"
               "Texts are UTF-8 on the command line and in the text format; the file holds CP932.",
               "lkup");
  app.set_version_flag("--version", "lkup " LKUP_TOOL_VERSION);
  app.failure_message(failure_message);
  app.require_subcommand(1);
  app.fallthrough();
  GlobalOptions global;
  app.add_flag("--raw", global.raw,
               "texts are the file's CP932 bytes, unconverted, in arguments, input and output");

  std::vector<std::pair<const Command *, CLI::App *>> subcommands;
  for (const Command *command : kCommands) {
    CLI::App *sub = app.add_subcommand(command->name, command->summary);
    command->define(*sub);
    subcommands.emplace_back(command, sub);
  }
  std::string help_topic;
  CLI::App *help = app.add_subcommand("help", "show the help of the tool or of one command");
  help->add_option("COMMAND", help_topic, "the command to explain");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }

  capture_library_lines(global.mode());
  if (*help) {
    if (help_topic.empty()) {
      std::fputs(app.help().c_str(), tool_out());
      return kExitOk;
    }
    for (auto &[command, sub] : subcommands) {
      if (help_topic == command->name) {
        std::fputs(sub->help().c_str(), tool_out());
        return kExitOk;
      }
    }
    std::fprintf(stderr, "lkup: help: no command \"%s\"\n", help_topic.c_str());
    return kExitUsage;
  }
  for (auto &[command, sub] : subcommands) {
    if (*sub) {
      int status = command->run(global);
      LKUP_Stop();  // the end of this process's work with the record manager
      pass_library_lines(tool_out());
      std::fflush(tool_out());
      return status;
    }
  }
  return kExitUsage;
}
