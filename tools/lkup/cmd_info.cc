// lkup info FILE: the record manager's statistics, printed by LKUP_Info,
// then what the tool knows of the file's storage.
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

struct {
  std::string file;
  bool json = false;
} options;

void define(CLI::App& command) {
  command.add_option("FILE", options.file, "the entry file")->type_name("")->required();
  command.add_flag("--json", options.json,
                   "the storage as one JSON object, for scripts (without the statistics report)");
}

// {"file":"…","file_bytes":…,…,"full_sync":false} and a line feed.
std::string info_json(const RecmgrStorageInfo& info) {
  auto field = [](const char* name, unsigned long long value) {
    return std::string(",\"") + name + "\":" + std::to_string(value);
  };
  return "{\"file\":" + json_string(options.file) + field("file_bytes", info.file_bytes) +
         field("map_bytes", info.map_bytes) + field("page_size", info.page_size) +
         field("used_pages", info.used_pages) + field("free_pages", info.free_pages) +
         field("records", info.records) + field("readers", info.readers) +
         field("max_readers", info.max_readers) +
         ",\"full_sync\":" + (info.full_sync ? "true" : "false") + "}\n";
}

std::string bytes_text(unsigned long long bytes) {
  char text[64];
  if (bytes >= (1ull << 20))
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  else
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / (1 << 10));
  return text;
}

int run(const GlobalOptions&) {
  EntryFile file(options.file);
  if (file.status() != 0) {
    report_file_status("open " + options.file, options.file, file.status());
    return kExitRecordManager;
  }
  // File specification, up to 24 key segments of 16 bytes, and the zero
  // segment that ends them; zeroed, so the list ends whatever is filled.
  unsigned char stat[16 + 25 * 16 + 16] = {};
  int status = file.stat(stat, sizeof stat - 16);
  if (status != 0) {
    report_status("stat " + options.file, status);
    return kExitRecordManager;
  }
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
  if (options.json) {
    write_out(info_json(info));
    return finish_output() ? kExitOk : kExitUsage;
  }
  std::string text;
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
  write_out(text);
  return finish_output() ? kExitOk : kExitUsage;
}

}  // namespace

const Command kInfoCommand = {"info", "show the file's statistics and storage", define, run};

}  // namespace lkup_tool
