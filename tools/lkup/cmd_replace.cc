// lkup replace NEW FILE: the one way to update a file in use (a system
// dictionary): NEW, built and loaded beside FILE, takes its place at once
// (recmgr_replace_file).
#include <CLI/CLI.hpp>

#include "commands.h"
#include "entry_file.h"
#include "exit_codes.h"
#include "recmgr.h"
#include "system.h"

namespace lkup_tool {
namespace {

// Filled by parsing through the references taken in define, then read by run.
struct {
  std::string fresh;
  std::string file;
} options;

// The order of the two add_option calls is the order of the arguments: the first positional is
// NEW, the second FILE.
void define(CLI::App& command) {
  command.add_option("NEW", options.fresh, "the new entry file, in FILE's directory")
      ->type_name("")
      ->required();
  command.add_option("FILE", options.file, "the file to replace; it may be in use")
      ->type_name("")
      ->required();
  // An empty note selects the usual text. Any other note takes the place of its first two
  // sentences and gets its full stop here, so it must come without one.
  const char* note = replace_failure_note();
  command.footer(*note == '\0' ? std::string(
                                     "Processes that have FILE open go on with the old file until "
                                     "they close it; every\nopen from then on gets the new one.  "
                                     "NEW's name and lock file are gone afterwards.")
                               : std::string(note) +
                                     ".\nNEW's name and lock file are gone afterwards.");
}

int run(const GlobalOptions&) {
  int status = recmgr_replace_file(options.fresh.c_str(), options.file.c_str());
  if (status != 0) {
    // The status is reported against NEW's path, not FILE's.
    report_file_status("replace " + options.file + " by " + options.fresh, options.fresh, status);
    if (status == RM_STATUS_CREATE_IO_ERROR && *replace_failure_note() != '\0')
      std::fprintf(stderr, "lkup: replace: %s\n", replace_failure_note());
    // Said after every nonzero status, so it relies on recmgr_replace_file leaving FILE alone
    // whenever it fails.
    std::fprintf(stderr, "lkup: replace: %s is unchanged\n", options.file.c_str());
    return kExitRecordManager;
  }
  // Success prints nothing; the exit status is the only sign.
  return kExitOk;
}

}  // namespace

const Command kReplaceCommand = {"replace", "put a new file in the place of one, even in use",
                                 define, run};

}  // namespace lkup_tool
