// lkup: make, fill, search, dump and check entry files from the command line.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <regex>

#include "commands.h"
#include "cp932.h"
#include "exit_codes.h"
#include "file_diagnosis.h"
#include "lkup.h"
#include "locale_text.h"
#include "output.h"
#include "signals.h"
#include "system.h"

namespace lkup_tool {

bool argument_bytes(const std::string& argument, const char* what, TextMode mode,
                    std::string& bytes) {
  bytes.clear();
  // A command line of characters (Windows) comes in the process's code
  // page, which --raw cannot make CP932: only a CP932 code page passes as
  // it is.
  if (mode == TextMode::kRaw &&
      (!command_line_holds_characters() || is_shift_jis_codeset(locale_codeset()))) {
    bytes = argument;
    return true;
  }
  std::string why = utf8_to_cp932(argument, bytes);
  if (why.empty()) return true;
  if (why == "invalid UTF-8") {
    std::string codeset = locale_codeset();
    why += codeset.empty() || codeset == "UTF-8" || codeset == "ANSI_X3.4-1968"
               ? std::string(" (") + kNotUtf8Hint + ")"
               : " (the locale's codeset is " + codeset + ", which the tool does not read: " +
                     kNotUtf8Hint + ")";
  }
  std::fprintf(stderr, "lkup: %s: %s\n", what, why.c_str());
  return false;
}

namespace {

const Command* const kCommands[] = {&kCreateCommand, &kLoadCommand, &kFindCommand,
                                    &kDumpCommand,   &kInfoCommand, &kCheckCommand,
                                    &kCopyCommand,   &kReplaceCommand, &kSalvageCommand};
const char* const kGlobalOptions[] = {"--raw", "--version", "--help", "-h"};

// Edits (insertions, deletions, replacements) that turn a into b.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known word nearest to a slip of the keyboard, or "" if none is near.
std::string nearest(const std::string& word, const std::vector<std::string>& known) {
  std::string best;
  std::size_t best_distance = 3;  // at most two edits away
  for (const std::string& k : known) {
    std::size_t d = edit_distance(word, k);
    if (d < best_distance || (d == best_distance && best.empty() && k.rfind(word, 0) == 0)) {
      best = k;
      best_distance = d;
    }
  }
  return best;
}

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const Command* command : kCommands) names.emplace_back(command->name);
  names.emplace_back("help");
  return names;
}

std::string command_list() {
  std::string text;
  std::vector<std::string> names = command_names();
  for (std::size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : ", ") + names[i];
  return text;
}

// Finds what the parser would call "a subcommand is required": an unknown
// word or option before the command.  Returns false after saying so, else
// sets command to the command's word.
bool command_word_known(int argc, char** argv, std::string& command) {
  std::vector<std::string> names = command_names();
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word.size() > 1 && word[0] == '-') {
      bool known = false;
      for (const char* option : kGlobalOptions) known = known || word == option;
      if (known) continue;
      std::vector<std::string> options(std::begin(kGlobalOptions), std::end(kGlobalOptions));
      std::string near = nearest(word, options);
      if (word == "-V" || word == "-v") near = "--version";
      std::fprintf(stderr, "lkup: unknown option \"%s\"%s%s%s\n", word.c_str(),
                   near.empty() ? "" : "; did you mean \"", near.c_str(),
                   near.empty() ? "" : "\"?");
      return false;
    }
    for (const std::string& name : names)
      if (word == name) {
        command = word;
        return true;
      }
    std::string near = nearest(word, names);
    if (near.empty())
      std::fprintf(stderr, "lkup: unknown command \"%s\"; the commands are %s\n", word.c_str(),
                   command_list().c_str());
    else
      std::fprintf(stderr, "lkup: unknown command \"%s\"; did you mean \"%s\"?\n", word.c_str(),
                   near.c_str());
    return false;
  }
  std::fprintf(stderr, "lkup: give a command: %s (lkup help shows what each does)\n",
               command_list().c_str());
  return false;
}

// The parser's message in the tool's words: which option, what it wants.
std::string failure_message(const CLI::App* app, const CLI::Error& e) {
  const CLI::App* command = nullptr;
  for (const CLI::App* sub : app->get_subcommands()) command = sub;
  std::string what = e.what();
  std::smatch m;
  static const std::regex kMissing("^(\\S+): (\\d+) required \\S* missing$");
  static const std::regex kTooFew("^(\\S+): At least (\\d+) required but received (\\d+)$");
  static const std::regex kTooMany("^(\\S+): At Most (\\d+) required but received (\\d+)$");
  static const std::regex kUnexpected("^The following arguments? (?:was|were) not expected: (.*)$");
  if (std::regex_match(what, m, kMissing)) {
    what = m[1].str() + " needs " + (m[2] == "1" ? std::string("a value") : m[2].str() + " values");
  } else if (std::regex_match(what, m, kTooFew)) {
    what = m[1].str() + " needs " + m[2].str() + " values, not " + m[3].str();
  } else if (std::regex_match(what, m, kTooMany)) {
    what = m[1].str() + " takes " + m[2].str() + " values, not " + m[3].str();
  } else if (std::regex_match(what, m, kUnexpected)) {
    std::string word = m[1].str();
    if (word.size() > 1 && word[0] == '-' && word.find(' ') == std::string::npos) {
      std::vector<std::string> names;
      for (const CLI::App* owner : {app, command}) {
        if (owner == nullptr) continue;
        for (const CLI::Option* option : owner->get_options()) {
          for (const std::string& l : option->get_lnames()) names.push_back("--" + l);
          for (const std::string& s : option->get_snames()) names.push_back("-" + s);
        }
      }
      // A one-letter slip is as near every short option: no guess then.
      std::string near = word.size() > 2 ? nearest(word, names) : "";
      what = "unknown option \"" + word + "\"" +
             (near.empty() ? "" : "; did you mean \"" + near + "\"?");
    } else {
      what = "unexpected argument" + std::string(word.find(' ') == std::string::npos ? " " : "s ") +
             word;
    }
  }
  if (command == nullptr) return "lkup: " + what + "\n(lkup help lists the commands)\n";
  std::string name = command->get_name();
  return "lkup: " + name + ": " + what + "\n(lkup help " + name + " shows its options)\n";
}

// The entry files a command names (its FILE, SRC, DEST, NEW and DAMAGED).
// Where the record manager keeps no files in PostgreSQL, a postgresql:
// name is refused before anything is made; true when every name is
// usable.
bool file_names_usable(const CLI::App& command) {
  if (keeps_files_in_databases()) return true;
  for (const CLI::Option* option : command.get_options()) {
    const std::string& name = option->get_name();
    if (name != "FILE" && name != "SRC" && name != "DEST" && name != "NEW" && name != "DAMAGED")
      continue;
    for (const std::string& file : option->results()) {
      if (!names_a_database(file)) continue;
      std::fprintf(stderr,
                   "lkup: %s: %s: files in PostgreSQL need the record manager on Linux; this one "
                   "keeps files on disk only\n",
                   command.get_name().c_str(), file.c_str());
      return false;
    }
  }
  return true;
}

// Standard output checked like every result: help text to a full disk is a
// failure too.
int write_help(const std::string& text) {
  errno = 0;
  if (!standard_output_closed()) std::cout << text << std::flush;
  if (std::cout && !standard_output_closed()) return kExitOk;
  int error = standard_output_closed() ? EBADF : errno != 0 ? errno : EIO;
  std::fprintf(stderr, "lkup: write error: %s\n", std::strerror(error));
  return kExitUsage;
}

}  // namespace
}  // namespace lkup_tool

int main(int argc, char** argv) {
  using namespace lkup_tool;
  // A standard stream started closed must not be reused by a file the
  // record manager opens: messages meant for it would land in that file.
  // A closed standard output is a write error at the first result, as
  // coreutils' programs say, not a silent success.
  if (prepare_standard_streams()) standard_output_was_closed();
  take_user_locale();
  install_signal_handlers();

  CLI::App app(
      "Make, fill, search, dump and check entry files.\n"
      "Texts are UTF-8 on the command line and in the text format (CP932 in a Shift-JIS\n"
      "locale, or with --raw); the file holds CP932.\n"
      "Standard output carries only results; the library's own lines and every\n"
      "diagnostic go to standard error.",
      "lkup");
  app.set_version_flag("--version", "lkup " LKUP_TOOL_VERSION);
  // Options are --name and -n on every platform: CLI11's Windows default
  // would take a path such as /data/x.dat for an option /data.  Set before
  // the commands are added, which inherit it.
  app.allow_windows_style_options(false);
  app.failure_message(failure_message);
  app.require_subcommand(1);
  app.fallthrough();
  GlobalOptions global;
  global.shift_jis_locale = is_shift_jis_codeset(locale_codeset());
  app.add_flag("--raw", global.raw,
               "texts are the file's CP932 bytes, unconverted, in arguments, input and output");

  bool asks_for_help_or_version = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    asks_for_help_or_version =
        asks_for_help_or_version || word == "--help" || word == "-h" || word == "--version";
  }
  std::string chosen;
  if (!asks_for_help_or_version && !command_word_known(argc, argv, chosen)) return kExitUsage;
  // Only the command given gets its options (building them all is a good
  // part of a one-shot lookup's start); help may show any of them.  The
  // others keep their names, so the parser reads the line as before.
  const bool all_options = chosen.empty() || chosen == "help";
  std::vector<std::pair<const Command*, CLI::App*>> subcommands;
  for (const Command* command : kCommands) {
    CLI::App* sub = app.add_subcommand(command->name, command->summary);
    if (all_options || chosen == command->name) command->define(*sub);
    subcommands.emplace_back(command, sub);
  }
  std::string help_topic;
  CLI::App* help = app.add_subcommand("help", "show the commands, or the options of one");
  help->add_option("COMMAND", help_topic, "the command to explain")->type_name("");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // Help of the command named, in the same words as lkup help COMMAND.
    for (auto& [command, sub] : subcommands)
      if (*sub) return write_help(sub->help("lkup"));
    return write_help(app.help());
  } catch (const CLI::CallForVersion&) {
    return write_help(app.version() + "\n");
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }

  if (*help) {
    if (help_topic.empty())
      return write_help(app.get_formatter()->make_help(&app, "lkup", CLI::AppFormatMode::Normal));
    for (auto& [command, sub] : subcommands)
      if (help_topic == command->name) return write_help(sub->help("lkup"));
    if (help_topic == "help") return write_help(help->help("lkup"));
    std::fprintf(stderr, "lkup: help: no command \"%s\"; the commands are %s\n", help_topic.c_str(),
                 command_list().c_str());
    return kExitUsage;
  }
  capture_library_lines(global.mode());
  for (auto& [command, sub] : subcommands) {
    if (*sub) {
      if (!file_names_usable(*sub)) return kExitUsage;
      int status = command->run(global);
      LKUP_Stop();  // the end of this process's work with the record manager
      pass_library_lines();
      if (!finish_output() && status == kExitOk) status = kExitUsage;
      return status;
    }
  }
  return kExitUsage;
}
