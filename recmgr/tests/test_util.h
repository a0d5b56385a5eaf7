// test_util.h - small helpers for recmgr's tests: a scratch directory and
// creation blocks.
#ifndef RECMGR_TEST_UTIL_H
#define RECMGR_TEST_UTIL_H

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "entry_creation_block.h"
#include "recmgr.h"

namespace recmgr_test {

// A fresh directory, removed with its files at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/recmgr-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    path_ = mkdtemp(buf.data()) ? buf.data() : "";
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Segment {
  uint16_t position;  // from 1
  uint16_t length;
  uint16_t flags;
  uint8_t type;
};

// A creation block: the file specification, then the segments.
inline std::vector<uint8_t> CreationBlock(uint16_t record_length, uint16_t page_size,
                                          uint16_t flags, const std::vector<Segment>& segs,
                                          uint16_t key_count = 0) {
  std::vector<uint8_t> b(16 + 16 * segs.size(), 0);
  auto put16 = [&](size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
  };
  if (key_count == 0)
    for (const Segment& s : segs)
      if (!(s.flags & RM_KEY_SEGMENTED)) ++key_count;
  put16(0, record_length);
  put16(2, page_size);
  put16(4, key_count);
  put16(10, flags);
  for (size_t i = 0; i < segs.size(); ++i) {
    put16(16 + 16 * i, segs[i].position);
    put16(18 + 16 * i, segs[i].length);
    put16(20 + 16 * i, segs[i].flags);
    b[26 + 16 * i] = segs[i].type;
  }
  return b;
}

// The entry file's block: 215-byte fixed part, variable and compressed,
// three string keys with duplicates, key 0 case-insensitive.
inline std::vector<uint8_t> EntryFileBlock() { return lkup_test::EntryCreationBlock(); }

inline int16_t Create(const std::string& name, std::vector<uint8_t> block,
                      int8_t mode = RM_CREATE_REPLACE) {
  unsigned char pb[RM_POSITION_BLOCK_SIZE] = {};
  std::vector<char> key(name.begin(), name.end());
  key.push_back('\0');
  uint32_t len = uint32_t(block.size());
  return BTRCALL(RM_OP_CREATE, pb, block.data(), &len, key.data(),
                 uint8_t(key.size() > 255 ? 255 : key.size()), mode);
}

inline int16_t Open(const std::string& name, void* pb, int8_t mode = 0) {
  std::vector<char> key(name.begin(), name.end());
  key.push_back('\0');
  char scratch[64];
  uint32_t len = sizeof scratch;
  return BTRCALL(RM_OP_OPEN, pb, scratch, &len, key.data(),
                 uint8_t(key.size() > 255 ? 255 : key.size()), mode);
}

inline int16_t Close(void* pb) {
  uint32_t len = 0;
  return BTRCALL(RM_OP_CLOSE, pb, nullptr, &len, nullptr, 0, 0);
}

inline int16_t Insert(void* pb, const void* record, uint32_t length, int8_t key = 0) {
  unsigned char kb[256];
  return BTRCALL(RM_OP_INSERT, pb, const_cast<void*>(record), &length, kb, 255, key);
}

// A record of length bytes: text at 0 (NUL-padded), then the rest.
inline std::vector<uint8_t> Record(size_t length, const std::string& text, size_t at = 0) {
  std::vector<uint8_t> r(length, 0);
  std::memcpy(r.data() + at, text.data(), text.size());
  return r;
}

}  // namespace recmgr_test

#endif  // RECMGR_TEST_UTIL_H
