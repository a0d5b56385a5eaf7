// lkup create FILE: a new, empty entry file through LKUP_Create.
#include <CLI/CLI.hpp>
#include <sys/stat.h>

#include "commands.h"
#include "entry_file.h"
#include "exit_codes.h"
#include "lkup.h"
#include "output.h"

namespace lkup_tool {
namespace {

struct {
  std::string file;
  bool force = false;
} options;

void define(CLI::App &command) {
  command.add_option("FILE", options.file, "the entry file to make")->type_name("")->required();
  command.add_flag("-f,--force", options.force,
                   "replace an existing file (its records are lost)");
}

int run(const GlobalOptions &) {
  struct stat st;
  // Creation replaces a file of that name; a slip of the keyboard must not
  // empty a loaded file.
  if (!options.force && ::stat(options.file.c_str(), &st) == 0) {
    std::fprintf(stderr, "lkup: create: %s exists; give --force to replace it and lose its records\n",
                 options.file.c_str());
    return kExitUsage;
  }
  int status = LKUP_Create(options.file.c_str());
  pass_library_lines(tool_out(), options.file);
  if (status != 0) {
    report_status("create " + options.file, status);
    return kExitRecordManager;
  }
  return kExitOk;
}

}  // namespace

const Command kCreateCommand = {"create", "make a new, empty entry file", define, run};

}  // namespace lkup_tool
