// file_spec.h - a record-manager file's specification, as given to create.
//
// The creation block is little-endian: a 16-byte file specification, then
// one 16-byte specification per key segment.  A key is one segment, or
// several when every segment but its last carries the segmented flag.  The
// file keeps the block as created (image), so statistics report exactly
// what the creator asked for.
#ifndef RECMGR_FILE_SPEC_H
#define RECMGR_FILE_SPEC_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rm_protocol.h"
#include "status_code.h"

namespace recmgr {

// The file and key flags (RM_FILE_*, RM_KEY_*) and key types are the
// protocol's, in rm_protocol.h.
enum : size_t {
  kSpecHeaderSize = RM_FILE_SPEC_SIZE,
  kSegmentSpecSize = RM_KEY_SEGMENT_SPEC_SIZE,
  kMaxKeys = 24,
  kMaxKeyLength = 255,
  kMinRecordLength = 4,
  kMaxRecordLength = 4096,
  // Records may grow past the fixed part in variable-length files; the
  // bound keeps one record well inside a page of the index structures.
  kMaxVariableRecordLength = 65535,
};

struct KeySegment {
  uint16_t offset;  // 0-based offset in the record (position - 1)
  uint16_t length;
  uint16_t flags;
  uint8_t type;
};

struct KeySpec {
  std::vector<KeySegment> segments;
  uint16_t length = 0;      // total over the segments, 1..255
  bool duplicates = false;  // from the first segment's flags
};

struct FileSpec {
  uint16_t record_length = 0;  // the fixed part
  uint16_t page_size = 0;
  uint16_t flags = 0;
  std::vector<KeySpec> keys;
  std::vector<uint8_t> image;  // header + segment specifications, as created

  bool variable_length() const { return flags & RM_FILE_VARIABLE_LENGTH; }
  bool compressed() const { return flags & RM_FILE_DATA_COMPRESSION; }

  // Checks a creation block of size bytes and fills *out.  Returns 0, or
  // the creation status: 22 short block, 24 page size, 26 number of keys,
  // 28 record length, 29 key length, 27 key position, 49 key type.
  static Status Parse(const uint8_t* block, size_t size, FileSpec* out);
};

// Writes the index key of key number `key` for record into out (exactly
// spec.keys[key].length bytes): the segments concatenated, with ASCII
// letters upper-cased in case-insensitive segments.  The second byte of a
// Shift-JIS double-byte character is never folded.  record must hold at
// least the fixed part.
void BuildIndexKey(const FileSpec& spec, unsigned key, const uint8_t* record, uint8_t* out);

// Folds a key value given by a caller (a search key) the same way.
void FoldKey(const KeySpec& key, const uint8_t* in, uint8_t* out);

// Copies the stored (unfolded) bytes of key number `key` from record.
void CopyRecordKey(const FileSpec& spec, unsigned key, const uint8_t* record, uint8_t* out);

}  // namespace recmgr

#endif  // RECMGR_FILE_SPEC_H
