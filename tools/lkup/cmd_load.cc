// lkup load FILE [INPUT]: adds the entries of a text or export-format input
// through LKUP_Insert, all in one transaction, so a bad line leaves the file
// exactly as it was.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "commands.h"
#include "entry_file.h"
#include "exit_codes.h"
#include "export_format.h"
#include "file_diagnosis.h"
#include "option_values.h"
#include "output.h"
#include "progress.h"
#include "recmgr.h"
#include "signals.h"
#include "system.h"
#include "tsv_format.h"

namespace lkup_tool {
namespace {

enum class Format { kTsv, kExport };

// The longest --wait (23 days): its milliseconds fit the record manager's
// lock wait, and a longer one would wrap.
constexpr unsigned long kMostWaitSeconds = 2000000;

struct {
  std::string file;
  std::string input = "-";
  Format format = Format::kTsv;
  ProgressMode progress = ProgressMode::kAuto;
  bool quiet = false;
  unsigned long wait_seconds = 10;
} options;

void define(CLI::App& command) {
  command.add_option("FILE", options.file, "the entry file to add to")->type_name("")->required();
  command
      .add_option("INPUT", options.input,
                  "the entries to load; - (the default) reads standard input")
      ->type_name("");
  command.footer(
      "A load adds to what the file holds: the same input loaded twice holds every entry twice.\n"
      "It is one transaction: a line that cannot be loaded leaves the file as it was.");
  command.add_option("--format", options.format, "input format: tsv (the default) or export")
      ->transform(one_of<Format>({{"tsv", Format::kTsv}, {"export", Format::kExport}}))
      ->type_name("tsv|export");
  command
      .add_option("--progress", options.progress,
                  "progress bar on a terminal: auto (long loads), always or never")
      ->transform(one_of<ProgressMode>({{"auto", ProgressMode::kAuto},
                                        {"always", ProgressMode::kAlways},
                                        {"never", ProgressMode::kNever}}))
      ->type_name("auto|always|never");
  command
      .add_option("--wait", options.wait_seconds,
                  "seconds to wait at most for another writer or reader to let the file go "
                  "(0: not at all; 10 by default)")
      ->check(whole_number("seconds", kMostWaitSeconds))
      ->type_name("SECONDS");
  command.add_flag("-q,--quiet", options.quiet,
                   "no summary line, and no progress bar unless --progress always");
}

// Reads the next entry's record from either format.
class EntrySource {
 public:
  EntrySource(std::FILE* in, Format format, TextMode mode)
      : format_(format), mode_(mode), lines_(in), records_(in) {}
  enum Result { kEntry, kEnd, kBad };
  Result next(std::string& record, std::string& why) {
    if (format_ == Format::kExport) {
      ExportReader::Result r = records_.next(record, why);
      return r == ExportReader::kRecord ? kEntry : r == ExportReader::kEnd ? kEnd : kBad;
    }
    std::string_view line;
    switch (lines_.next(line)) {
      case LineReader::kLine:
        break;
      case LineReader::kEnd:
        return kEnd;
      case LineReader::kFailed:
        why = "read error";
        return kBad;
      case LineReader::kTooLong:
        why = "line too long: more than " + std::to_string(kMaxLineBytes) +
              " bytes, longer than any entry's line";
        return kBad;
    }
    EntryFields fields;
    why = parse_tsv_line(line, mode_, fields);
    if (why.empty()) why = build_record(fields, record);
    return why.empty() ? kEntry : kBad;
  }
  // Warns, once a load, of a record that no lookup can read.
  void warn_if_unreadable(const std::string& record, const std::string& input_name) {
    if (record.size() <= kReadableRecordBytes || warned_long_) return;
    warned_long_ = true;
    std::fprintf(stderr,
                 "lkup: %s: line %ld: warning: the record is %zu bytes; lookups (lkup find) "
                 "read at most %zu, so only dump reaches it\n",
                 input_name.c_str(), line_number(), record.size(), kReadableRecordBytes);
  }
  long line_number() const {
    return format_ == Format::kExport ? records_.record_number() : lines_.line_number();
  }
  unsigned long long bytes_read() const {
    return format_ == Format::kExport ? records_.bytes_read() : lines_.bytes_read();
  }

 private:
  Format format_;
  TextMode mode_;
  bool warned_long_ = false;
  LineReader lines_;
  ExportReader records_;
};

struct InputFile {
  std::FILE* stream = nullptr;
  std::string name;
  unsigned long long size = 0;  // 0 when unknown
  ~InputFile() {
    if (stream != nullptr && stream != stdin) std::fclose(stream);
  }
};

bool open_input(const std::string& path, InputFile& in) {
  in.name = path == "-" ? "standard input" : path;
  in.stream = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (in.stream == nullptr) {
    std::fprintf(stderr, "lkup: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  in.size = regular_file_size(in.stream);
  return true;
}

// Rolls the load back; the status of the abort only matters if it failed.
void roll_back(EntryFile& file) {
  int status = file.abort_transaction();
  if (status != 0) report_status("abort transaction on " + file.path(), status);
}

void say_unchanged() {
  std::fprintf(stderr, "lkup: nothing was loaded; %s is unchanged\n", options.file.c_str());
}

// After an end transaction that failed: nothing was loaded, unless the
// record manager could not learn whether its server committed.
void say_what_end_did(int status) {
  if (status != RM_STATUS_OUTCOME_UNKNOWN) return say_unchanged();
  std::fprintf(stderr,
               "lkup: whether the entries were loaded is unknown; look at %s before loading "
               "again\n",
               options.file.c_str());
}

// Runs call, the start of the load's transaction or its first insert, which
// may wait for another process's writer, or for a reader without write
// access, to let the file go.  Once it has not answered after a short
// moment, or has answered 85 (file in use), the wait is told on standard
// error; it is tried again until the deadline, the record manager's own
// wait bounded by what is left of it.  Until it answers a signal ends the
// process at once, since nothing has been written yet.
template <typename Call>
int wait_for_other_writers(Call call, std::chrono::steady_clock::time_point deadline) {
  std::atomic<bool> told{false};
  auto tell = [&] {
    if (!told.exchange(true))
      std::fprintf(stderr, "lkup: load: waiting for another writer on %s (Ctrl-C gives up)\n",
                   options.file.c_str());
  };
  exit_at_once_on_interrupt("lkup: load: interrupted; " + options.file + " is unchanged\n");
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  std::thread watch([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!answered.wait_for(lock, std::chrono::milliseconds(300), [&] { return done; })) tell();
  });
  int status;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    recmgr_set_lock_wait(left.count() > 0 ? static_cast<int32_t>(left.count()) : 0);
    status = call();
    if (status != RM_STATUS_FILE_IN_USE || interrupted()) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    tell();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  recmgr_set_lock_wait(-1);
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  answered.notify_one();
  watch.join();
  stop_calmly_on_interrupt();
  return status;
}

// What held the file, as the record manager named it for the call that
// gave 85, where it could.
std::string holder_named() {
  char holder[512];
  return recmgr_last_failure(holder, sizeof holder) > 0
             ? std::string(holder)
             : "another writer, or a reader without write access, has it open";
}

// The end of a wait that found the file still held, and how to wait longer.
void say_gave_up(const char* what, const std::string& held_by) {
  std::fprintf(stderr,
               "lkup: load: %s: gave up after waiting %lu s: %s is in use (status %d): %s\n"
               "lkup: load: --wait SECONDS waits longer\n",
               what, options.wait_seconds, options.file.c_str(), RM_STATUS_FILE_IN_USE,
               held_by.c_str());
}

int run(const GlobalOptions& global) {
  InputFile in;
  if (!open_input(options.input, in)) return kExitUsage;
  EntryFile file(options.file);
  if (file.status() != 0) {
    report_file_status("open " + options.file, options.file, file.status());
    return kExitRecordManager;
  }
  // Said before any input is read, rather than as the fault of its first line.
  std::string read_only = write_failure_reason(options.file);
  if (!read_only.empty()) {
    std::fprintf(stderr, "lkup: load: %s is read-only: %s\n", options.file.c_str(),
                 read_only.c_str());
    say_unchanged();
    return kExitRecordManager;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.wait_seconds);
  int status = wait_for_other_writers([&] { return file.begin_transaction(); }, deadline);
  if (status == RM_STATUS_FILE_IN_USE) {
    say_gave_up("begin transaction", holder_named());
    say_unchanged();
    return kExitRecordManager;
  }
  if (status != 0) {
    report_status("begin transaction on " + options.file, status);
    say_unchanged();
    return kExitRecordManager;
  }
  ProgressMode bar = options.quiet && options.progress == ProgressMode::kAuto ? ProgressMode::kNever
                                                                              : options.progress;
  Progress progress(bar, in.size);
  if (in.stream == stdin && is_terminal(stdin))
    std::fprintf(stderr, "lkup: load: reading entries from standard input; end them with %s\n",
                 end_of_input_keys());
  stop_input_on_interrupt(fileno(in.stream));
  EntrySource source(in.stream, options.format, global.mode());
  std::string record, why;
  unsigned long long loaded = 0;
  for (;;) {
    EntrySource::Result r = source.next(record, why);
    if (interrupted()) {
      roll_back(file);
      progress.finish(loaded, source.bytes_read());
      std::fprintf(stderr, "lkup: load: interrupted; %s is unchanged\n", options.file.c_str());
      return interrupted_exit_status();
    }
    if (r == EntrySource::kEnd) break;
    if (r == EntrySource::kEntry) source.warn_if_unreadable(record, in.name);
    if (r == EntrySource::kBad) {
      roll_back(file);
      progress.finish(loaded, source.bytes_read());
      if (why == "read error")
        std::fprintf(stderr, "lkup: %s: read error: %s\n", in.name.c_str(), std::strerror(errno));
      else
        std::fprintf(stderr, "lkup: %s: line %ld: %s\n", in.name.c_str(), source.line_number(),
                     why.c_str());
      say_unchanged();
      return kExitUsage;
    }
    auto insert = [&] {
      return LKUP_Insert(file.block(), record.data(), static_cast<uint32_t>(record.size()));
    };
    status = loaded == 0 ? wait_for_other_writers(insert, deadline) : insert();
    if (status != 0) {
      // The reason is read before the roll-back's own call clears it.
      bool gave_up = loaded == 0 && status == RM_STATUS_FILE_IN_USE;
      std::string held_by = gave_up ? holder_named() : "";
      std::string reason = last_failure_reason();
      roll_back(file);
      progress.finish(loaded, source.bytes_read());
      if (gave_up)
        say_gave_up("insert", held_by);
      else if (status == RM_STATUS_ACCESS_DENIED)  // the file, not the line
        report_status("insert into " + options.file, status, "the file is read-only", reason);
      else
        report_status(in.name + ": line " + std::to_string(source.line_number()) + ": insert",
                      status, "", reason);
      say_unchanged();
      return kExitRecordManager;
    }
    ++loaded;
    progress.update(loaded, source.bytes_read());
  }
  // The commit waits for readers without write access in a call (a dump
  // of theirs reads in one): at most the load's own bound.
  recmgr_set_lock_wait(static_cast<int32_t>(options.wait_seconds * 1000));
  status = file.end_transaction();
  recmgr_set_lock_wait(-1);
  progress.finish(loaded, source.bytes_read());
  if (status != 0) {
    report_status("end transaction on " + options.file, status);
    say_what_end_did(status);
    return kExitRecordManager;
  }
  status = file.close();
  if (status != 0) {
    report_status("close " + options.file, status);
    return kExitRecordManager;
  }
  if (options.quiet) return kExitOk;
  double seconds = progress.elapsed();
  char seconds_text[32];
  std::snprintf(seconds_text, sizeof seconds_text, "%.2f", seconds);
  unsigned long long rate = seconds > 0 ? static_cast<unsigned long long>(loaded / seconds) : 0;
  std::string line = "loaded " + with_thousands(loaded) + (loaded == 1 ? " entry" : " entries") +
                     " into " + options.file + " in " + seconds_text + " s (" +
                     with_thousands(rate) + " entries/s)\n";
  write_out(line);
  return finish_output() ? kExitOk : kExitUsage;
}

}  // namespace

const Command kLoadCommand = {"load", "add entries from a text or export-format input (appends)",
                              define, run};

}  // namespace lkup_tool
