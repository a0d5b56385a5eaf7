// dump.cc - every record of a file along one key, from one snapshot, for
// recmgr_dump_file.
//
// Reads through BTRCALL each take a snapshot of their own, so a walk of
// them beside a writer that commits meets part of its work.  Here one
// snapshot cursor reads the whole walk and is released only at its end: on
// LMDB one read transaction (for a reader without write access, its mark
// held the whole while), on PostgreSQL one read-only REPEATABLE READ
// transaction, so the records are those of one committed state.
#include <cstring>
#include <memory>
#include <vector>

#include "failure.h"
#include "record_codec.h"
#include "recmgr.h"
#include "storage.h"

namespace recmgr {
namespace {

Status Dump(const char* path, unsigned key, RecmgrRecordVisit visit, void* context) {
  std::shared_ptr<StorageFile> file;
  OpenOptions options;
  options.read_only = true;
  Status s = BackendFor(path).Open(path, options, &file);
  if (s != RM_STATUS_SUCCESS) return s;
  const FileSpec& spec = file->spec();
  if (key >= spec.keys.size()) return RM_STATUS_INVALID_KEY_NUMBER;
  std::unique_ptr<Cursor> cursor;
  s = file->NewSnapshotCursor(&cursor);
  if (s != RM_STATUS_SUCCESS) return s;
  const size_t key_length = spec.keys[key].length;
  std::vector<uint8_t> at(key_length, 0);
  std::vector<uint8_t> decoded;
  Found f;
  s = cursor->Seek(nullptr, key, Seek::kGreaterOrEqual, at.data(), 0, &f);
  while (s == RM_STATUS_SUCCESS) {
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
    if (length < spec.record_length || length > UINT32_MAX) {
      s = RM_STATUS_IO_ERROR;
      break;
    }
    if (visit(context, record, uint32_t(length)) != 0) break;
    std::memcpy(at.data(), f.key, key_length);
    const RecordId id = f.id;
    s = cursor->Seek(nullptr, key, Seek::kAfter, at.data(), id, &f);
  }
  cursor->Release();
  return s == RM_STATUS_END_OF_FILE ? Status(RM_STATUS_SUCCESS) : s;
}

}  // namespace
}  // namespace recmgr

extern "C" RECMGR_API int16_t recmgr_dump_file(const char* path, int key_number,
                                               RecmgrRecordVisit visit, void* context) {
  recmgr::ClearFailure();
  if (path == nullptr || *path == '\0') return RM_STATUS_INVALID_FILE_NAME;
  if (visit == nullptr) return RM_STATUS_INVALID_OPERATION;
  if (key_number < 0) return RM_STATUS_INVALID_KEY_NUMBER;
  try {
    return recmgr::Dump(path, unsigned(key_number), visit, context);
  } catch (...) {
    return RM_STATUS_IO_ERROR;
  }
}
