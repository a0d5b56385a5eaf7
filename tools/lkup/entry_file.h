// The tool's hold on an entry file: opened and closed through the library,
// plus the few record-manager calls the library has no function for
// (statistics, transactions, and reads that report a record's exact
// length, for dump and check).
#ifndef LKUP_TOOL_ENTRY_FILE_H
#define LKUP_TOOL_ENTRY_FILE_H

#include <string>
#include <string_view>

#include "lkup.h"

namespace lkup_tool {

// The record manager's reason for the last call's failure (what held the
// file, what is in the way of its lock file, libpq's message), or "".  The
// next call clears it: read it before another call.
std::string last_failure_reason();

// Writes "lkup: <what> failed, status N: <meaning>" to standard error, then
// ": <detail>" (the system's reason, say) and ": <reason>" for each that is
// not empty; the reason once, and not at all when it ends in the detail
// (the same system error, said of the record manager's own file).  Every
// failed status the tool shows goes through here, so none loses the record
// manager's reason.
void report_status(const std::string& what, int status, const std::string& detail = {},
                   const std::string& reason = last_failure_reason());

// report_status for a call on the file at path.  A file refused with 30
// that begins as the record manager's own files do is said to be damaged,
// and to need restoring, rather than not to be such a file.
void report_file_status(const std::string& what, const std::string& path, int status,
                        const std::string& detail = {});

class EntryFile {
 public:
  // Opens path through LKUP_Open; status() tells how it went.
  explicit EntryFile(const std::string& path);
  ~EntryFile();
  EntryFile(const EntryFile&) = delete;
  EntryFile& operator=(const EntryFile&) = delete;

  int status() const { return open_status_; }
  PositionBlock* block() { return &block_; }
  const std::string& path() const { return path_; }

  // Closes through LKUP_Close; returns its status (0 if already closed).
  int close();

  int begin_transaction();
  int end_transaction();
  int abort_transaction();

  // Fills buffer (size bytes) with the file's statistics.
  int stat(void* buffer, unsigned size);

  // A read by BTRCALL on this block: operation, key number and key bytes
  // (at most KEY_BUFFER_SIZE - 1).  record receives the record read, its
  // exact length included.
  int read(int operation, int key_number, std::string_view key, std::string& record);

 private:
  int transaction(int operation);
  std::string path_;
  PositionBlock block_{};
  int open_status_;
  bool open_ = false;
};

}  // namespace lkup_tool

#endif  // LKUP_TOOL_ENTRY_FILE_H
