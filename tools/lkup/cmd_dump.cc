// lkup dump FILE: every record in the order of one key, in a form that
// load takes back (text or export format) or as JSON.
//
// The library's lookups neither walk keys 1 and 2 in plain order nor say how
// long a record is, and each read would see a snapshot of its own; so the
// file is opened through the library (which tells an entry file) and then
// read by recmgr_dump_file, which walks the key from one snapshot: a load
// committing meanwhile is in the dump wholly or not at all, and every
// record comes out whole, byte for byte.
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
  struct Sink {
    TextMode mode;
    bool written = true;
  } sink{global.mode()};
  auto write_record = [](void* context, const void* data, uint32_t length) -> int {
    Sink& s = *static_cast<Sink*>(context);
    if (interrupted()) return 1;
    std::string_view record(static_cast<const char*>(data), length);
    if (options.json)
      s.written = write_out(json_record_line(record));
    else if (options.format == Format::kExport)
      s.written = write_out(format_export_record(record));
    else
      s.written = write_out(format_tsv_line(record, s.mode));
    return s.written ? 0 : 1;
  };
  int status = recmgr_dump_file(options.file.c_str(), options.key, write_record, &sink);
  bool written = sink.written;
  // The reason behind a failed read, before the close's call clears it.
  char reason[512];
  std::string why = status != 0 && recmgr_last_failure(reason, sizeof reason) > 0 ? reason : "";
  int close_status = file.close();
  if (!finish_output()) return kExitUsage;
  if (interrupted()) {
    std::fprintf(stderr, "lkup: dump: interrupted\n");
    return interrupted_exit_status();
  }
  if (written && status != 0) {
    report_file_status("read " + options.file, options.file, status, why);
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
