// What a test reads back from an entry file after a fault, and the small
// fixtures that make one.
#ifndef RELIABILITY_FILE_CHECKS_H
#define RELIABILITY_FILE_CHECKS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace reliability {

// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Everything read back from a file by a fresh open in this process.
struct FileContents {
  int open_status = -1;
  int end_status[3] = {-1, -1, -1};   // status that ended each key's scan
  std::map<uint32_t, int> counts[3];  // how often each id was met per key
  int damaged = 0;                    // records whose bytes were wrong
  uint64_t records = 0;               // the record manager's count
  int check_status = -1;              // recmgr_check_file
  std::string check_report;
  std::string lookup_failures;  // VerifyByLookups, for `verify` ids
};

// Opens path, scans all three keys, checks the file; runs every lookup for
// each id in verify.  Closes and stops before returning.
FileContents ReadBack(const std::string& path, const std::vector<uint32_t>& verify = {});

// "" when every id in ids is met exactly once along each key and nothing
// else is there but the ids in maybe (each at most once); otherwise why not.
std::string ExpectExactly(const FileContents& contents, const std::vector<uint32_t>& ids,
                          const std::vector<uint32_t>& maybe = {});

// Creates an entry file holding ids (and the sentinel if asked), in one
// transaction when batched.
void MakeEntryFile(const std::string& path, const std::vector<uint32_t>& ids, bool sentinel = false,
                   bool batched = true);

std::vector<uint32_t> IdRange(uint32_t first, uint32_t count);
std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& bytes);
// An environment variable as a number, or fallback.
long EnvNumber(const char* name, long fallback);

}  // namespace reliability

#endif
