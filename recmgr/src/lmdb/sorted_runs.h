// sorted_runs.h - the temporary file a sorted load (sorted_load.h) writes
// its sorted runs of index entries to when they do not fit its memory
// bound, and the reading of those runs back.
//
// The file is made beside the entry file, under a name nobody can guess,
// refusing any name already there and following no symlink, with the
// caller's default permissions; its name is removed at once (on Windows
// the system deletes it when its handle closes), so nothing is left behind
// whether the load commits, fails, is interrupted or is killed.
//
// A run is a stretch of the file: entries in (key, id) order, each as the
// load holds them: 8-byte id, 1-byte key length, key.
#ifndef RECMGR_LMDB_SORTED_RUNS_H
#define RECMGR_LMDB_SORTED_RUNS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"

namespace recmgr {

// One entry of a run or of the held entries.
struct HeldEntry {
  const uint8_t* id;  // 8 bytes, big-endian: compares as bytes in id order
  const uint8_t* key;
  size_t length;
};

// LMDB's default order of keys: memcmp, then the shorter first.
int CompareKeys(const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length);

constexpr size_t kMaxEntryBytes = 8 + 1 + 255;

class RunFile {
 public:
  RunFile() = default;
  RunFile(const RunFile&) = delete;
  RunFile& operator=(const RunFile&) = delete;
  ~RunFile();

  // Makes the file in the directory of file_name.  0 or an errno value.
  int Create(const std::string& file_name);
  bool is_open() const { return file_ != platform::kNoFile; }
  // Where the next appended byte goes.
  uint64_t end() const { return end_ + buffer_.size(); }
  // Appends an entry (written when the buffer fills or at Flush).  0 or
  // an errno value.
  int Append(const uint8_t* entry, size_t length);
  int Flush();
  // Reads up to length bytes at offset: 0 with *got set, or an errno value.
  int ReadAt(void* buffer, size_t length, uint64_t offset, size_t* got) const;

 private:
  platform::FileHandle file_ = platform::kNoFile;
  uint64_t end_ = 0;     // bytes written to the file
  std::string buffer_;   // bytes not yet written
};

// Reads one run in order, a buffer at a time.
class RunReader {
 public:
  RunReader(const RunFile* file, uint64_t begin, uint64_t end) : file_(file), at_(begin), end_(end) {}
  // The next entry, valid until the next call: 0 with *more false at the
  // run's end, or an errno value (EIO for a run not as written).
  int Next(HeldEntry* out, bool* more);

 private:
  const RunFile* file_;
  uint64_t at_;  // file offset of buffer_'s end
  uint64_t end_;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;
  size_t filled_ = 0;
};

}  // namespace recmgr

#endif  // RECMGR_LMDB_SORTED_RUNS_H
