// lkup info FILE: the record manager's statistics, printed by LKUP_Info,
// then what the tool knows of the file's storage, and for a local file who
// holds it now and its walk note (recmgr_file_users).
#include <CLI/CLI.hpp>

#include "commands.h"
#include "entry_file.h"
#include "exit_codes.h"
#include "json_output.h"
#include "output.h"
#include "progress.h"
#include "recmgr.h"

namespace lkup_tool {
namespace {

// Parsing fills this one object through the references that define hands to CLI11, and run and
// info_json read it afterwards. It has static storage because those references must outlive the
// call to define.
struct {
  std::string file;
  bool json = false;
} options;

// The fields are bound here, not read: they hold the user's values only once parsing is done. FILE
// is a required positional, so run can count on a path having been given.
void define(CLI::App& command) {
  command.add_option("FILE", options.file, "the entry file")->type_name("")->required();
  command.add_flag("--json", options.json,
                   "the storage as one JSON object, for scripts (without the statistics report)");
}

// The short forms go into the JSON output, where scripts may compare them, while walk_note_text
// words the same cases for people. A new RECMGR_WALK_ constant needs a case in both switches, or
// it falls to default and is reported as a missing notes directory.
const char* walk_note_name(int note) {
  switch (note) {
    case RECMGR_WALK_NOTED:
      return "noted";
    case RECMGR_WALK_NOT_NOTED:
      return "not noted";
    case RECMGR_WALK_NOTES_UNUSED:
      return "unused on this file system";
    case RECMGR_WALK_NO_BIRTH_TIME:
      return "unused: no birth time";
    default:
      return "unused: no notes directory";
  }
}

// What a person reads of the walk note.
std::string walk_note_text(const RecmgrFileUsers& users) {
  switch (users.walk_note) {
    case RECMGR_WALK_NOTED:
      return "noted: this version's pages were walked before, so opens skip the walk";
    case RECMGR_WALK_NOT_NOTED:
      return "not noted: this open walked the pages (then noted them, where the clock allowed)";
    case RECMGR_WALK_NOTES_UNUSED:
      return std::string("unused on this file system (") + users.file_system +
             "): a write through a map may leave the change time as it was, so every first "
             "open in a process walks the pages";
    case RECMGR_WALK_NO_BIRTH_TIME:
      return "unused: the file system keeps no birth time, so every first open in a process "
             "walks the pages";
    default:
      return "unused: no notes directory of this user's own can be used (RECMGR_RUNTIME_DIR, "
             "$XDG_RUNTIME_DIR/recmgr or /tmp/recmgr-UID), so every first open in a process "
             "walks the pages";
  }
}

// Zero or a negative number stands for a holder that is not known; 1234 gives "process 1234". Only
// the text output comes through here, as users_json prints the number as it is.
std::string pid_text(int pid) {
  return pid > 0 ? "process " + std::to_string(pid)
                 : "its process id is not known: recmgr's locks are open-file-description "
                   "locks, which do not tell who holds them";
}

// ,"reader_without_write_access":…,"walk_note":"…","file_system":"…" (all
// null for a postgresql: file).
std::string users_json(const RecmgrFileUsers* users) {
  // Returning std::string rather than a char pointer lets the literals below be joined to the
  // result with +.
  auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
  // The same six keys are written as in the other branch, so a script finds each of them whatever
  // kind of file it asked about.
  if (users == nullptr)
    return ",\"reader_without_write_access\":null,\"reader_pid\":null,\"writer\":null,"
           "\"writer_pid\":null,\"walk_note\":null,\"file_system\":null";
  // The piece starts with a comma and has no closing brace: it can only follow an earlier field,
  // and info_json closes the object.
  return ",\"reader_without_write_access\":" + flag(users->reader_without_write) +
         ",\"reader_pid\":" + std::to_string(users->reader_pid) + ",\"writer\":" +
         flag(users->writer) + ",\"writer_pid\":" + std::to_string(users->writer_pid) +
         ",\"walk_note\":" + json_string(walk_note_name(users->walk_note)) +
         ",\"file_system\":" + json_string(users->file_system);
}

// {"file":"…","file_bytes":…,…,"full_sync":false,…} and a line feed.
std::string info_json(const RecmgrStorageInfo& info, const RecmgrFileUsers* users) {
  // Each call brings its own leading comma, so field("records", 12) gives ,"records":12 and "file"
  // has to come first. The name is not escaped, so pass plain literals only.
  auto field = [](const char* name, unsigned long long value) {
    return std::string(",\"") + name + "\":" + std::to_string(value);
  };
  return "{\"file\":" + json_string(options.file) + field("file_bytes", info.file_bytes) +
         field("map_bytes", info.map_bytes) + field("page_size", info.page_size) +
         field("used_pages", info.used_pages) + field("free_pages", info.free_pages) +
         field("records", info.records) + field("readers", info.readers) +
         field("max_readers", info.max_readers) +
         ",\"full_sync\":" + (info.full_sync ? "true" : "false") + users_json(users) + "}\n";
}

std::string bytes_text(unsigned long long bytes) {
  char text[64];
  if (bytes >= (1ull << 20))
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  else
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / (1 << 10));
  return text;
}

// Works in two stages: statistics through an open EntryFile, then storage and users by path once
// it is closed. Without --json the report is written before the second stage, so a later failure
// can still follow output already made.
int run(const GlobalOptions&) {
  EntryFile file(options.file);
  if (file.status() != 0) {
    report_file_status("open " + options.file, options.file, file.status());
    return kExitRecordManager;
  }
  // File specification, up to 24 key segments of 16 bytes, and the zero
  // segment that ends them; zeroed, so the list ends whatever is filled.
  unsigned char stat[16 + 25 * 16 + 16] = {};
  // Only 416 of the 432 bytes are offered, which leaves the last 16 zero as the end mark.
  // LKUP_Info gets the buffer without a length, so it depends on that mark.
  int status = file.stat(stat, sizeof stat - 16);
  if (status != 0) {
    report_status("stat " + options.file, status);
    return kExitRecordManager;
  }
  // Skipped for --json so that standard output carries the one object and nothing else.
  if (!options.json) {
    LKUP_Info(options.file.c_str(), stat);
    // The library's report is this command's result.
    write_out(take_library_lines(options.file));
  }
  status = file.close();
  if (status != 0) {
    report_status("close " + options.file, status);
    return kExitRecordManager;
  }
  RecmgrStorageInfo info{};
  status = recmgr_storage_info(options.file.c_str(), &info);
  if (status != 0) {
    report_status("storage information of " + options.file, status);
    return kExitRecordManager;
  }
  // A postgresql: file (1) has no lock bytes nor notes.
  RecmgrFileUsers users{};
  status = recmgr_file_users(options.file.c_str(), &users);
  // RM_STATUS_INVALID_OPERATION is not a failure here: it means there are no users to tell of, and
  // the command goes on without them.
  if (status != 0 && status != RM_STATUS_INVALID_OPERATION) {
    report_status("users of " + options.file, status);
    return kExitRecordManager;
  }
  // Null from here on means "no such details": users_json then writes nulls and the text leaves
  // its lines out.
  const RecmgrFileUsers* local = status == 0 ? &users : nullptr;
  if (options.json) {
    write_out(info_json(info, local));
    return finish_output() ? kExitOk : kExitUsage;
  }
  std::string text;
  // Labels are padded to twelve columns so the values line up.
  text += "storage:    " + bytes_text(info.file_bytes) + " on disk, " +
          with_thousands(info.used_pages) + " pages of " + with_thousands(info.page_size) +
          " bytes in use, " + with_thousands(info.free_pages) + " free\n";
  text += "records:    " + with_thousands(info.records) + "\n";
  text += std::string("durability: ") +
          (info.full_sync
               ? "full sync: every insert that returned 0 survives a power loss\n"
               : "normal: every insert that returned 0 survives a crash of the process; "
                 "after a power loss the file is intact, the latest inserts may be missing\n");
  text += "readers:    " + std::to_string(info.readers) + " of " +
          std::to_string(info.max_readers) + " reader slots in use\n";
  if (local != nullptr) {
    // Twelve blanks in place of a label continue the "readers:" entry above.
    text += std::string("            ") +
            (local->reader_without_write
                 ? "without write access: a reader is inside a call now (" +
                       pid_text(local->reader_pid) + ")\n"
                 : "no reader without write access inside a call now (between its calls such a "
                   "reader holds nothing, so an idle one is not seen)\n");
    text += std::string("writer:     ") +
            (local->writer ? "another process is inside a transaction (" +
                                 pid_text(local->writer_pid) + ")\n"
                           : "none inside a transaction\n");
    text += "walk note:  " + walk_note_text(*local) + "\n";
  }
  // The text goes out in one piece; if finish_output then reports failure, the exit status is
  // kExitUsage although the file was read without error.
  write_out(text);
  return finish_output() ? kExitOk : kExitUsage;
}

}  // namespace

// Being const, this needs an extern declaration seen beforehand for other files to link to it.
const Command kInfoCommand = {"info", "show the file's statistics and storage", define, run};

}  // namespace lkup_tool
