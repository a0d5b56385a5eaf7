// lkup salvage DAMAGED OUT: the way back from damage without a backup.
// Every record of the damaged file that can still be read safely is
// written to OUT, in the export format (or text), ready for a load into a
// new file; the record manager reads the file page by page, checking each
// page before it trusts it (recmgr_salvage_file).
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "entry_file.h"
#include "exit_codes.h"
#include "export_format.h"
#include "option_values.h"
#include "output.h"
#include "progress.h"
#include "recmgr.h"
#include "signals.h"
#include "system.h"
#include "tsv_format.h"

namespace lkup_tool {
namespace {

// Salvages a damaged entry file into a new one, handling one record at a time. The parser fills
// the shared options through define, then run opens the output and hands write_record to the
// record manager, which calls it back for each record it can read. A Writer carries the output
// stream and the failure flag between the two. Only after the walk has ended and the output is
// closed does run choose between interruption, a record manager error, a write error and success,
// and each of the first three removes the output file.
enum class Format { kTsv, kExport };

struct {
  std::string file;
  std::string out;
  Format format = Format::kExport;
} options;

void define(CLI::App& command) {
  command.add_option("DAMAGED", options.file, "the damaged entry file (not changed)")
      ->type_name("")
      ->required();
  command.add_option("OUT", options.out, "the new file to write; - writes standard output")
      ->type_name("")
      ->required();
  command.add_option("--format", options.format, "output format: export (the default) or tsv")
      ->transform(one_of<Format>({{"export", Format::kExport}, {"tsv", Format::kTsv}}))
      ->type_name("export|tsv");
  command.footer(
      "Then: lkup create NEW && lkup load NEW OUT --format export, and put NEW in the\n"
      "damaged file's place.");
}

struct Writer {
  // Null means standard output, which goes through write_out instead of stdio.
  std::FILE* stream;
  TextMode mode;
  // Tells a write error from an interrupt, since write_record returns 1 for both.
  bool failed = false;
};

int write_record(void* context, const void* record, uint32_t length) {
  Writer& w = *static_cast<Writer*>(context);
  if (interrupted()) return 1;
  std::string_view bytes(static_cast<const char*>(record), length);
  std::string text = options.format == Format::kExport ? format_export_record(bytes)
                                                       : format_tsv_line(bytes, w.mode);
  if (w.stream == nullptr) {
    w.failed = !write_out(text);
  } else {
    // A full count only means that stdio took the bytes. A disk that fills up later shows in the
    // sync or the close, which run checks as well.
    w.failed = std::fwrite(text.data(), 1, text.size(), w.stream) != text.size();
  }
  return w.failed ? 1 : 0;
}

int run(const GlobalOptions& global) {
  Writer writer{nullptr, global.mode()};
  const bool to_stdout = options.out == "-";
  if (!to_stdout) {
    // A new file, never one that is there or a link: the caller's umask.
    int err = create_new_file(options.out, &writer.stream);
    // Creation comes before the salvage, so an unusable OUT ends the command before the damaged
    // file is read.
    if (err != 0) {
      std::fprintf(stderr, "lkup: salvage: %s: %s%s\n", options.out.c_str(), std::strerror(err),
                   err == EEXIST ? " (salvage writes a new file)" : "");
      return kExitUsage;
    }
  }
  RecmgrSalvageCounts counts;
  int status = recmgr_salvage_file(options.file.c_str(), write_record, &writer, &counts);
  bool written = !writer.failed;
  // Saved at once, because the sync and the close below may change errno.
  int write_errno = errno;
  if (writer.stream != nullptr) {
    int err = written ? sync_file(writer.stream) : 0;
    if (err != 0) write_errno = err;
    written = written && err == 0;
    // fclose stands on the left of && so that the stream is closed even when a write has already
    // failed.
    written = std::fclose(writer.stream) == 0 && written;
  }
  auto discard = [&] {
    // Called only after the stream is closed, as Windows does not remove an open file. With
    // standard output there is nothing to remove.
    if (!to_stdout) std::remove(options.out.c_str());
  };
  // Tested before status and the write result, so a run the user stopped is reported as
  // interrupted whatever those two say.
  if (interrupted()) {
    discard();
    std::fprintf(stderr, "lkup: salvage: interrupted; %s is not written\n", options.out.c_str());
    return interrupted_exit_status();
  }
  if (status != 0) {
    discard();
    report_status("salvage " + options.file, status,
                  status == RM_STATUS_NOT_A_RECORD_MANAGER_FILE
                      ? "no intact meta page or creation block leads to its records"
                      : "");
    return kExitRecordManager;
  }
  // The written flag decides only for a file; for standard output finish_output does.
  if (to_stdout ? !finish_output() : !written) {
    discard();
    if (!to_stdout)
      std::fprintf(stderr, "lkup: salvage: %s: write error: %s; it is removed\n",
                   options.out.c_str(), std::strerror(write_errno != 0 ? write_errno : EIO));
    return kExitUsage;
  }
  std::string summary = "lkup: salvage: wrote " + with_thousands(counts.records) +
                        (counts.records == 1 ? " record" : " records") + " of " + options.file +
                        " to " + (to_stdout ? std::string("standard output") : options.out);
  if (counts.skipped_pages == 0 && counts.damaged_records == 0)
    summary += "; nothing was passed over\n";
  else
    summary += "; passed over " + with_thousands(counts.skipped_pages) + " damaged page" +
               (counts.skipped_pages == 1 ? "" : "s") + " (and the records below them) and " +
               with_thousands(counts.damaged_records) + " damaged record" +
               (counts.damaged_records == 1 ? "" : "s") + "\n";
  // Goes to stderr, so that records sent to standard output stay free of it. Damage that was
  // passed over still ends in kExitOk, and only this line tells of it.
  std::fputs(summary.c_str(), stderr);
  return kExitOk;
}

}  // namespace

// The extern declaration in commands.h gives this const external linkage, so it stands outside the
// unnamed namespace.
const Command kSalvageCommand = {
    "salvage", "write every record of a damaged file that can still be read, for a new file",
    define, run};

}  // namespace lkup_tool
