/*
 * Makes entry files for tests and judges their state afterwards. ReadBack gathers what a file
 * shows through key scans, optional lookups, its stored record count and the consistency check,
 * without judging any of it. ExpectExactly then compares that snapshot with the ids that must be
 * there and those that may be, and returns an empty string or a list of the differences. The
 * remaining helpers supply temporary directories, id lists, raw file bytes and numeric settings.
 */
#include "file_checks.h"

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "entry_records.h"
#include "lkup.h"
#include "recmgr.h"

namespace reliability {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/lkup-rel-XXXXXX";
  // mkdtemp fills in the X's in place. On failure path_ stays empty, which tells the destructor
  // there is nothing to remove.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

FileContents ReadBack(const std::string& path, const std::vector<uint32_t>& verify) {
  FileContents c;
  PositionBlock block;
  std::memset(&block, 0, sizeof block);
  c.open_status = LKUP_Open(path.c_str(), &block);
  if (c.open_status == 0) {
    for (int key = 0; key < 3; ++key)
      c.end_status[key] = ScanKey(&block, key, &c.counts[key], &c.damaged);
    // Lasts to the end of this block, so the lookups and the close run with stdout silenced.
    QuietStdout quiet;
    for (uint32_t id : verify) c.lookup_failures += VerifyByLookups(&block, id);
    LKUP_Close(&block);
  }
  LKUP_Stop();
  RecmgrStorageInfo info;
  // The count and the check below run after the close and stop, and also when the open failed, so
  // a refused file still gets a check report.
  std::memset(&info, 0, sizeof info);
  if (recmgr_storage_info(path.c_str(), &info) == 0) c.records = info.records;
  char report[1024] = "";
  c.check_status = recmgr_check_file(path.c_str(), report, sizeof report);
  c.check_report = report;
  return c;
}

std::string ExpectExactly(const FileContents& c, const std::vector<uint32_t>& ids,
                          const std::vector<uint32_t>& maybe) {
  std::ostringstream why;
  if (c.open_status != 0) return "open gave " + std::to_string(c.open_status);
  // Sets drop repeated ids. An id in both lists counts as wanted, because the loop over the scan
  // skips wanted ids before it looks at allowed.
  const std::set<uint32_t> wanted(ids.begin(), ids.end());
  const std::set<uint32_t> allowed(maybe.begin(), maybe.end());
  size_t extra_seen = 0;
  for (int key = 0; key < 3; ++key) {
    if (c.end_status[key] != 9)
      why << "key " << key << " scan ended with " << c.end_status[key] << "; ";
    size_t missing = 0, twice = 0, extra = 0;
    for (uint32_t id : wanted) {
      auto it = c.counts[key].find(id);
      if (it == c.counts[key].end())
        ++missing;
      else if (it->second != 1)
        ++twice;
    }
    size_t key_extra = 0;
    for (const auto& entry : c.counts[key]) {
      if (wanted.count(entry.first) || entry.first == kSentinelId) continue;
      // A permitted id may be absent, but if present it must occur exactly once along the key.
      if (!allowed.count(entry.first) || entry.second != 1)
        ++extra;
      else
        ++key_extra;
    }
    // Key 0 sets the number of permitted extras and the other keys must match it. With ids {1, 2}
    // and maybe {3}, a file holding 3 along key 0 but not key 1 gives 1 against 0 and is reported.
    if (key == 0)
      extra_seen = key_extra;
    else if (key_extra != extra_seen)
      why << "key " << key << " disagrees on unreported records; ";
    if (missing) why << "key " << key << ": " << missing << " acknowledged records missing; ";
    if (twice) why << "key " << key << ": " << twice << " records met more than once; ";
    if (extra) why << "key " << key << ": " << extra << " records never inserted; ";
  }
  if (c.damaged) why << c.damaged << " records with wrong bytes; ";
  size_t along_key0 = 0;
  // Counts everything met, sentinel and repeats included, as the stored count covers all records:
  // ids 1 to 300 plus a sentinel make 301.
  for (const auto& entry : c.counts[0]) along_key0 += entry.second;
  if (c.records != along_key0)
    why << "count " << c.records << " but key 0 holds " << along_key0 << "; ";
  if (c.check_status != 0)
    why << "consistency check " << c.check_status << ": " << c.check_report << "; ";
  if (!c.lookup_failures.empty()) why << "lookups: " << c.lookup_failures;
  return why.str();
}

void MakeEntryFile(const std::string& path, const std::vector<uint32_t>& ids, bool sentinel,
                   bool batched) {
  {
    QuietStdout quiet;  // the creation line
    LKUP_Create(path.c_str());
  }
  PositionBlock block;
  std::memset(&block, 0, sizeof block);
  if (LKUP_Open(path.c_str(), &block) != 0) return;
  // One transaction: fixtures need not pay a flush per record.
  uint32_t length = 0;
  // batched stays true only if the transaction really began, so the end call below is made only
  // for an open one; otherwise the inserts run singly.
  batched =
      batched && BTRCALL(RM_OP_BEGIN_TRANSACTION, &block, nullptr, &length, nullptr, 0, 0) == 0;
  if (sentinel) {
    const std::vector<unsigned char> r = MakeSentinel();
    LKUP_Insert(&block, r.data(), static_cast<uint32_t>(r.size()));
  }
  for (uint32_t id : ids) {
    const std::vector<unsigned char> r = MakeEntry(id);
    LKUP_Insert(&block, r.data(), static_cast<uint32_t>(r.size()));
  }
  if (batched) BTRCALL(RM_OP_END_TRANSACTION, &block, nullptr, &length, nullptr, 0, 0);
  LKUP_Close(&block);
  LKUP_Stop();
}

// The second argument is a count, not a last id: (1, 300) gives 1 to 300, and a count of 0 gives
// an empty list.
std::vector<uint32_t> IdRange(uint32_t first, uint32_t count) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < count; ++i) ids.push_back(first + i);
  return ids;
}

// A file that cannot be opened gives "", the same as an empty one.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

long EnvNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // The whole text must be a number of zero or more: "50" gives 50 and "0" is accepted, while
  // "50x" and "-3" give the fallback.
  return (end && *end == 0 && value >= 0) ? value : fallback;
}

}  // namespace reliability
