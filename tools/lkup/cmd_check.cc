// lkup check FILE: the record manager's consistency check of the file.
#include <CLI/CLI.hpp>

#include "commands.h"
#include "entry_file.h"
#include "exit_codes.h"
#include "json_output.h"
#include "long_records.h"
#include "output.h"
#include "recmgr.h"

namespace lkup_tool {
namespace {

struct {
  std::string file;
  bool json = false;
} options;

void define(CLI::App& command) {
  command.add_option("FILE", options.file, "the entry file to check")->type_name("")->required();
  command.add_flag("--json", options.json,
                   "the outcome as one JSON object on standard output, for scripts");
}

// {"file":"…","consistent":false,"status":30,"problems":["index 0: …",…]}
std::string check_json(int status, const std::string& text) {
  std::string problems;
  std::size_t at = 0;
  while (status != 0 && at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    problems += (problems.empty() ? "" : ",") + json_string(line);
  }
  return "{\"file\":" + json_string(options.file) +
         ",\"consistent\":" + (status == 0 ? "true" : "false") +
         ",\"status\":" + std::to_string(status) + ",\"problems\":[" + problems + "]}\n";
}

int run(const GlobalOptions& global) {
  char report[16384] = {};
  int status = recmgr_check_file(options.file.c_str(), report, sizeof report);
  std::string text = report;
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (options.json) {
    write_out(check_json(status, text));
    if (!finish_output()) return kExitUsage;
    return status == 0 ? kExitOk : kExitRecordManager;
  }
  if (status == 0) {
    LongRecords long_records;  // a warning, not damage
    if (find_long_records(options.file, long_records) == 0)
      std::fputs(long_records_warning(options.file, long_records, global.mode()).c_str(), stderr);
    // "ok" says no more than "consistent" does.
    write_out(options.file + ": consistent\n" + (text == "ok\n" ? "" : text));
    return finish_output() ? kExitOk : kExitUsage;
  }
  // The faults found, then the failed call, all once and on standard error.
  // A file that could not be opened has no faults to tell: the status says
  // it all.
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.rfind("cannot open:", 0) != 0)
      std::fprintf(stderr, "lkup: %s: %s\n", options.file.c_str(), line.c_str());
  }
  report_file_status("check " + options.file, options.file, status);
  return kExitRecordManager;
}

}  // namespace

const Command kCheckCommand = {"check", "check that the file's indexes and records agree", define,
                               run};

}  // namespace lkup_tool
