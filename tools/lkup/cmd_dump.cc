// lkup dump FILE: every record in the order of one key, in a form that
// load takes back (text or export format) or as JSON.
//
// The library's lookups neither walk keys 1 and 2 in plain order nor say how
// long a record is, so the dump reads with BTRCALL directly (get greater or
// equal from the lowest key value, then get next): every record comes out
// whole, byte for byte.
#include <CLI/CLI.hpp>

#include "commands.h"
#include "entry_file.h"
#include "exit_codes.h"
#include "export_format.h"
#include "json_output.h"
#include "option_values.h"
#include "output.h"
#include "recmgr.h"
#include "signals.h"
#include "tsv_format.h"

namespace lkup_tool {
namespace {

enum class Format { kTsv, kExport };

struct {
  std::string file;
  int key = 0;
  Format format = Format::kTsv;
  bool json = false;
} options;

void define(CLI::App& command) {
  command.add_option("FILE", options.file, "the entry file to dump")->type_name("")->required();
  command.add_option("--key", options.key, "the key whose order to follow: 0 (text), 1 or 2")
      ->transform(one_of<int>({{"0", 0}, {"1", 1}, {"2", 2}}))
      ->type_name("0|1|2");
  auto* format =
      command.add_option("--format", options.format, "output format: tsv (the default) or export")
          ->transform(one_of<Format>({{"tsv", Format::kTsv}, {"export", Format::kExport}}))
          ->type_name("tsv|export");
  command
      .add_flag("--json", options.json, "JSON Lines: one JSON object per record and line, UTF-8")
      ->excludes(format);
}

int run(const GlobalOptions& global) {
  if (global.raw && options.json) {
    std::fprintf(stderr, "lkup: dump: --json writes UTF-8 and cannot be combined with --raw\n");
    return kExitUsage;
  }
  EntryFile file(options.file);
  if (file.status() != 0) {
    report_file_status("open " + options.file, options.file, file.status());
    return kExitRecordManager;
  }
  std::string record;
  int status = file.read(RM_OP_GET_GREATER_OR_EQUAL, options.key, "", record);
  bool written = true;
  while (status == 0 && written && !interrupted()) {
    if (options.json)
      written = write_out(json_record_line(record));
    else if (options.format == Format::kExport)
      written = write_out(format_export_record(record));
    else
      written = write_out(format_tsv_line(record, global.mode()));
    status = file.read(RM_OP_GET_NEXT, options.key, "", record);
  }
  int close_status = file.close();
  if (!finish_output()) return kExitUsage;
  if (interrupted()) {
    std::fprintf(stderr, "lkup: dump: interrupted\n");
    return interrupted_exit_status();
  }
  if (written && status != RM_STATUS_END_OF_FILE && status != 0) {
    report_file_status("read " + options.file, options.file, status);
    return kExitRecordManager;
  }
  if (close_status != 0) {
    report_status("close " + options.file, close_status);
    return kExitRecordManager;
  }
  return kExitOk;
}

}  // namespace

const Command kDumpCommand = {"dump", "write every record in key order, in a form load takes back",
                              define, run};

}  // namespace lkup_tool
