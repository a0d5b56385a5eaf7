// lkup find FILE TEXT | --key1 P1 P2 | --key2 P1 P2 P3: entries found by
// the library's lookups, in key order.
//
// The lookups answer 0 both for "not this kind" and for "past the text",
// so the tool reads the record it was handed to know when to stop.  They
// answer -1 both at the end of the file and on a failure; the status of
// their read (recmgr_last_status) tells them apart.
#include <CLI/CLI.hpp>
#include <cstring>
#include <vector>

#include "commands.h"
#include "entry_file.h"
#include "entry_record.h"
#include "exit_codes.h"
#include "json_output.h"
#include "option_values.h"
#include "output.h"
#include "recmgr.h"
#include "signals.h"
#include "tsv_format.h"

namespace lkup_tool {
namespace {

struct {
  std::string file;
  std::string text;
  std::string kind;
  bool exact = false;
  std::vector<std::string> key1;
  std::vector<std::string> key2;
  unsigned long limit = 0;
  bool json = false;
  bool quiet = false;
  bool trace = false;
} options;

CLI::Option* g_text = nullptr;
CLI::Option* g_kind = nullptr;

void define(CLI::App& command) {
  command.add_option("FILE", options.file, "the entry file to search")->type_name("")->required();
  g_text = command.add_option("TEXT", options.text, "find entries whose text begins with TEXT")
               ->type_name("");
  g_kind =
      command.add_option("--kind", options.kind, "only entries of this kind code (one character)")
          ->type_name("C");
  command.add_flag("--exact", options.exact, "only entries whose text is TEXT");
  auto* key1 =
      command.add_option("--key1", options.key1, "find by key 1: kind code + part, then \"0\"")
          ->expected(2)
          ->type_name("PART");
  auto* key2 = command.add_option("--key2", options.key2, "find by key 2: three parts, then \"0\"")
                   ->expected(3)
                   ->type_name("PART");
  key1->excludes(key2)->excludes(g_text)->excludes(g_kind);
  key2->excludes(g_text)->excludes(g_kind);
  command.add_option("--limit", options.limit, "stop after N entries (0: no limit)")
      ->transform(whole_number("0: no limit"))
      ->type_name("N");
  command.add_flag("--json", options.json, "JSON Lines: one JSON object per entry and line, UTF-8");
  command.add_flag("-q,--quiet", options.quiet,
                   "write nothing; the exit status alone says whether an entry was found");
  command.add_flag("--trace", options.trace,
                   "show the library's own lines on standard error (its error line at the end "
                   "of a walk, key 2's trace lines)");
}

// A lookup's status that ends a walk rather than fails it.
bool ends_walk(int status) {
  return status == RM_STATUS_END_OF_FILE || status == RM_STATUS_KEY_NOT_FOUND;
}

// How a walk ended: at its end, or (kFailed) on a read that failed.
struct Outcome {
  enum { kEnd, kFailed } kind;
  int status;
};

class Search {
 public:
  explicit Search(const GlobalOptions& global) : mode_(global.mode()) {}

  // Runs one lookup, its lines shown only when asked (--trace), and keeps
  // the status of its read.
  template <typename Call>
  LookupResult call(Call lookup) {
    // NULs, since the lookups do not say how long a record is.
    std::memset(data_, 0, sizeof data_);
    LookupResult r = lookup(data_);
    status_ = recmgr_last_status();
    if (options.trace)
      pass_library_lines();
    else
      take_library_lines();
    return r;
  }
  // The lookup reached no record: the end of the walk, or (kFailed) a
  // failure.  Only valid after a result other than LOOKUP_MATCH.
  bool reached_nothing() const { return status_ != 0; }
  Outcome outcome() const { return {ends_walk(status_) ? Outcome::kEnd : Outcome::kFailed, status_}; }

  std::string_view record_text_read() const {
    return record_text(std::string_view(data_, kFixedBytes));
  }
  char kind_read() const { return data_[kKindOffset]; }

  // Writes the record in the buffer (nothing when quiet); false when the
  // output failed, or when quiet, since one entry found is the answer.
  bool show() {
    ++shown_;
    if (options.quiet) return false;
    std::string_view variable(data_ + kFixedBytes, sizeof data_ - kFixedBytes);
    std::size_t end = variable.find_last_not_of('\0');
    variable = variable.substr(0, end == std::string_view::npos ? 0 : end + 1);
    std::string record(data_, kFixedBytes);
    record.append(variable.data(), variable.size());
    return write_out(options.json ? json_record_line(record) : format_tsv_line(record, mode_));
  }
  unsigned long shown() const { return shown_; }
  bool limit_reached() const { return options.limit != 0 && shown_ >= options.limit; }


 private:
  TextMode mode_;
  char data_[READ_DATA_LENGTH];
  int status_ = 0;
  unsigned long shown_ = 0;
};

// Key 0: the entries whose text begins with (or, exact, is) text.
void find_by_text(Search& search, PositionBlock* block, const std::string& text,
                  const std::string& kind, bool kind_given, bool exact, Outcome& outcome) {
  const char* key = text.c_str();
  const char* code = kind.c_str();
  LookupResult r = search.call([&](void* data) {
    return exact ? LKUP_Find3_first(block, key, code, data)
                 : LKUP_Find1_first(block, key, code, data);
  });
  for (;;) {
    if (r != LOOKUP_MATCH && search.reached_nothing()) {
      outcome = search.outcome();
      return;
    }
    std::string_view found = search.record_text_read();
    // Key 0 ignores letter case, so the records that may match lie among
    // those equal to text (or beginning with it) without regard to case.
    bool in_range =
        starts_with_ignoring_case(found, text) && (!exact || found.size() == text.size());
    if (!in_range) break;
    bool match = r == LOOKUP_MATCH ||
                 (!kind_given && (exact ? found == text : found.substr(0, text.size()) == text));
    if (match && (!search.show() || search.limit_reached())) break;
    if (interrupted()) break;
    r = search.call([&](void* data) {
      return exact ? LKUP_Find3_next(block, key, code, data)
                   : LKUP_Find1_next(block, key, code, data);
    });
  }
  outcome = {Outcome::kEnd, 0};
}

int run(const GlobalOptions& global) {
  TextMode mode = global.mode();
  if (global.raw && options.json) {
    std::fprintf(stderr, "lkup: find: --json writes UTF-8 and cannot be combined with --raw\n");
    return kExitUsage;
  }
  bool by_text = g_text->count() > 0;
  if (!by_text && options.key1.empty() && options.key2.empty()) {
    std::fprintf(stderr, "lkup: find: give TEXT, --key1 PART1 PART2 or --key2 PART1 PART2 PART3\n");
    return kExitUsage;
  }
  if (options.exact && !by_text) {
    std::fprintf(stderr, "lkup: find: --exact needs TEXT\n");
    return kExitUsage;
  }
  std::vector<std::string> parts;
  std::string kind;
  if (by_text) {
    parts.emplace_back();
    if (!argument_bytes(options.text, "TEXT", mode, parts[0])) return kExitUsage;
    if (g_kind->count() > 0 && !argument_bytes(options.kind, "--kind", mode, kind))
      return kExitUsage;
    if (kind.size() > 1) {
      std::fprintf(stderr, "lkup: find: --kind must be one character of one byte in CP932\n");
      return kExitUsage;
    }
  } else {
    for (const std::string& p : options.key1.empty() ? options.key2 : options.key1) {
      parts.emplace_back();
      if (!argument_bytes(p, "key part", mode, parts.back())) return kExitUsage;
    }
  }
  std::string joined;
  for (const std::string& p : parts) joined += p;
  if (!by_text) joined += '0';
  if (joined.size() >= KEY_BUFFER_SIZE) {
    std::fprintf(stderr, "lkup: find: the key is %zu bytes in CP932; at most %d fit\n",
                 joined.size(), KEY_BUFFER_SIZE - 1);
    return kExitUsage;
  }

  EntryFile file(options.file);
  if (file.status() != 0) {
    report_file_status("open " + options.file, options.file, file.status());
    return kExitRecordManager;
  }
  Search search(global);
  PositionBlock* block = file.block();
  Outcome outcome{Outcome::kEnd, 0};
  if (by_text) {
    find_by_text(search, block, parts[0], kind, g_kind->count() > 0, options.exact, outcome);
  } else if (!options.key1.empty()) {
    LookupResult r = search.call(
        [&](void* data) { return LKUP_Find4(block, parts[0].c_str(), parts[1].c_str(), data); });
    if (r == LOOKUP_MATCH)
      search.show();
    else if (search.reached_nothing())
      outcome = search.outcome();
  } else {
    const char *p1 = parts[0].c_str(), *p2 = parts[1].c_str(), *p3 = parts[2].c_str();
    LookupResult r =
        search.call([&](void* data) { return LKUP_Find6_first(block, p1, p2, p3, data); });
    while (r == LOOKUP_MATCH) {
      if (!search.show() || search.limit_reached() || interrupted()) break;
      r = search.call([&](void* data) { return LKUP_Find6_next(block, p1, p2, p3, data); });
    }
    if (r != LOOKUP_MATCH && search.reached_nothing()) outcome = search.outcome();
  }
  int status = file.close();
  if (!finish_output()) return kExitUsage;
  if (interrupted()) {
    std::fprintf(stderr, "lkup: find: interrupted\n");
    return interrupted_exit_status();
  }
  if (outcome.kind == Outcome::kFailed) {
    report_file_status("read " + options.file, options.file, outcome.status,
                       outcome.status == RM_STATUS_DATA_BUFFER_LENGTH
                           ? "a record is longer than the " + std::to_string(READ_DATA_LENGTH) +
                                 " bytes a lookup can read (lkup dump shows it)"
                           : std::string());
    return kExitRecordManager;
  }
  if (status != 0) {
    report_status("close " + options.file, status);
    return kExitRecordManager;
  }
  return search.shown() > 0 ? kExitOk : kExitNotFound;
}

}  // namespace

const Command kFindCommand = {"find", "find entries by text, by key 1 or by key 2", define, run};

}  // namespace lkup_tool
