// record_walk.cc - a whole file's records in id order, with their keys.
#include "record_walk.h"

#include <memory>
#include <vector>

#include "file_spec.h"
#include "record_codec.h"

namespace recmgr {

// Walks the file by id through one snapshot cursor. A record must decode, when the file is
// compressed, and reach the fixed length before its index keys are built from the plain bytes;
// visit then gets the stored bytes with those keys. The key buffers are allocated once and
// refilled for the next record, so visit must copy a key it wants to keep.
Status ForEachRecordWithKeys(StorageFile& source, const RecordWithKeysVisit& visit) {
  const FileSpec& spec = source.spec();
  std::unique_ptr<Cursor> cursor;
  Status s = source.NewSnapshotCursor(&cursor);
  if (s != RM_STATUS_SUCCESS) return s;
  std::vector<uint8_t> decoded;
  std::vector<std::vector<uint8_t>> keys(spec.keys.size());
  std::vector<const uint8_t*> key_pointers(spec.keys.size());
  for (size_t k = 0; k < spec.keys.size(); ++k) {
    keys[k].resize(spec.keys[k].length);
    key_pointers[k] = keys[k].data();
  }
  Found f;
  RecordId from = 0;
  while ((s = cursor->SeekRecord(nullptr, from, &f)) == RM_STATUS_SUCCESS) {
    const uint8_t* record = f.record;
    size_t length = f.record_length;
    if (spec.compressed()) {
      if (!DecodeStored(f.record, f.record_length, kMaxVariableRecordLength, &decoded)) {
        s = RM_STATUS_IO_ERROR;
        break;
      }
      record = decoded.data();
      length = decoded.size();
    }
    if (length < spec.record_length) {
      s = RM_STATUS_IO_ERROR;
      break;
    }
    for (unsigned k = 0; k < spec.keys.size(); ++k) BuildIndexKey(spec, k, record, keys[k].data());
    s = visit(f.id, f.record, f.record_length, key_pointers.data());
    if (s != RM_STATUS_SUCCESS) break;
    // SeekRecord takes the first id not below from, so gaps do no harm: after id 7 the seek starts
    // at 8 and may land on 12.
    from = f.id + 1;
  }
  cursor->Release();
  return s == RM_STATUS_END_OF_FILE ? Status(RM_STATUS_SUCCESS) : s;
}

}  // namespace recmgr
