// lkup create FILE: a new, empty entry file through LKUP_Create.
#include <CLI/CLI.hpp>

#include "commands.h"
#include "entry_file.h"
#include "exit_codes.h"
#include "file_diagnosis.h"
#include "lkup.h"
#include "output.h"

namespace lkup_tool {
namespace {

struct {
  std::string file;
  bool force = false;
  bool quiet = false;
} options;

void define(CLI::App& command) {
  command.add_option("FILE", options.file, "the entry file to make")->type_name("")->required();
  command.add_flag("-f,--force", options.force, "replace an existing file (its records are lost)");
  command.add_flag("-q,--quiet", options.quiet, "say nothing when the file was made");
}

int run(const GlobalOptions&) {
  // Creation replaces a file of that name; a slip of the keyboard must not
  // empty a loaded file.
  PathKind there = path_kind(options.file);
  if (!options.force && there != PathKind::kNothing) {
    if (there == PathKind::kDirectory)
      std::fprintf(stderr, "lkup: create: %s is a directory\n", options.file.c_str());
    else
      std::fprintf(stderr,
                   "lkup: create: %s exists; give --force to replace it and lose its records\n",
                   options.file.c_str());
    return kExitUsage;
  }
  int status = LKUP_Create(options.file.c_str());
  std::string lines = take_library_lines(options.file);
  // The library's line says whether the file was made; quiet keeps only a
  // failure's.
  if (status != 0 || !options.quiet) std::fputs(lines.c_str(), stderr);
  if (status != 0) {
    report_status("create " + options.file, status, create_failure_reason(options.file));
    return kExitRecordManager;
  }
  return kExitOk;
}

}  // namespace

const Command kCreateCommand = {"create", "make a new, empty entry file", define, run};

}  // namespace lkup_tool
