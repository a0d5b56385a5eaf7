// lkup copy SRC DEST: the backup of a file in use.  A consistent copy of
// SRC (one snapshot; a local copy holds only the pages in use) made as a
// new file DEST, which appears only when whole (recmgr_copy_file), local
// or postgresql:, from either.
#include <CLI/CLI.hpp>

#include "commands.h"
#include "entry_file.h"
#include "exit_codes.h"
#include "recmgr.h"

namespace lkup_tool {
namespace {

struct {
  std::string source;
  std::string dest;
} options;

void define(CLI::App& command) {
  command.add_option("SRC", options.source, "the entry file to copy (it may be in use)")
      ->type_name("")
      ->required();
  command.add_option("DEST", options.dest, "the new file to make (never one that is there)")
      ->type_name("")
      ->required();
  command.footer(
      "The copy holds one committed state of SRC, whatever writes it meanwhile; a\n"
      "local copy holds only the pages in use.  A postgresql: file is copied into\n"
      "another postgresql: name by the server, or into a local file (its backup),\n"
      "and a local file into a postgresql: name (a restore), in one transaction.");
}

int run(const GlobalOptions&) {
  int status = recmgr_copy_file(options.source.c_str(), options.dest.c_str());
  if (status == RM_STATUS_FILE_EXISTS) {
    std::fprintf(stderr, "lkup: copy: %s is there already; a copy makes a new file\n",
                 options.dest.c_str());
    return kExitRecordManager;
  }
  if (status != 0) {
    report_file_status("copy " + options.source + " to " + options.dest, options.source, status);
    return kExitRecordManager;
  }
  return kExitOk;
}

}  // namespace

const Command kCopyCommand = {"copy", "make a consistent, compacted copy of a file, in use or not",
                              define, run};

}  // namespace lkup_tool
