// lkup check FILE: the record manager's consistency check of the file.
#include <CLI/CLI.hpp>

#include "commands.h"
#include "entry_file.h"
#include "exit_codes.h"
#include "output.h"
#include "recmgr.h"

namespace lkup_tool {
namespace {

struct {
  std::string file;
} options;

void define(CLI::App &command) {
  command.add_option("FILE", options.file, "the entry file to check")->required();
}

int run(const GlobalOptions &) {
  char report[16384] = {};
  int status = recmgr_check_file(options.file.c_str(), report, sizeof report);
  std::string text = report;
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (status == 0) {
    write_out(options.file + ": consistent\n" + text);
    return finish_output() ? kExitOk : kExitUsage;
  }
  if (status == RM_STATUS_NOT_A_RECORD_MANAGER_FILE && !text.empty()) {
    write_out(text);
    finish_output();
    std::fprintf(stderr, "lkup: check: %s is not consistent\n", options.file.c_str());
    return kExitRecordManager;
  }
  report_status("check " + options.file, status);
  if (!text.empty()) std::fputs(text.c_str(), stderr);
  return kExitRecordManager;
}

}  // namespace

const Command kCheckCommand = {"check", "check that the file's indexes and records agree", define, run};

}  // namespace lkup_tool
