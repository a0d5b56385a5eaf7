// copy.cc - a compacted local copy of a file in use, for recmgr_copy_file.
//
// LMDB's compacting copy reads one snapshot and writes only the pages in
// use, renumbered.  It is written to a new file made under recmgr's rules
// for new files (no link followed, nothing there overwritten, the
// caller's umask), flushed, and only then given its name, which must be
// free: a copy never replaces a file, so no opener of that name can meet
// a half-written one.
//
// A file of another store (a postgresql: file) is read in id order
// through a snapshot cursor and inserted, in that order (so duplicates
// keep theirs), into a new local file under a name of its own in one
// transaction; that file is then published by the compacting copy and
// removed.
#include <cerrno>
#include <cstring>
#include <string>

#include <vector>

#include "failure.h"
#include "lmdb/backend.h"
#include "lmdb/file.h"
#include "lmdb/lock_file.h"
#include "record_codec.h"
#include "lmdb/publish.h"
#include "lmdb/status.h"
#include "platform/files.h"
#include "platform/process.h"
#include "recmgr.h"

namespace recmgr {
namespace {

Status CopyCompacted(LmdbFile& file, const char* dest) {
  const std::string temp = std::string(dest) + ".copy-" + std::to_string(platform::ProcessId());
  platform::FileHandle fd = platform::kNoFile;
  int err = platform::CreateNew(temp.c_str(), &fd);
  if (err != 0) {
    NoteFailure(("cannot make " + temp + ": " + std::strerror(err)).c_str());
    return RM_STATUS_CREATE_IO_ERROR;
  }
  // A reader without the lock table keeps writers' commits out while LMDB
  // reads its snapshot; the others' read transaction is in the table.
  Status s = RM_STATUS_SUCCESS;
  if (file.mark_.used()) s = file.mark_.Enter(Clock::now() + LockWait());
  int rc = MDB_SUCCESS;
  if (s == RM_STATUS_SUCCESS) {
    rc = mdb_env_copyfd2(file.env_, fd, MDB_CP_COMPACT);
    if (file.mark_.used()) file.mark_.Leave();
    if (rc == MDB_SUCCESS) rc = platform::SyncFile(fd);
  }
  platform::CloseFile(fd);
  if (s == RM_STATUS_SUCCESS && rc != MDB_SUCCESS)
    s = rc == ENOSPC ? Status(RM_STATUS_DISK_FULL) : StatusFromLmdb(rc, LmdbDoing::kWrite);
  if (s == RM_STATUS_SUCCESS) {
    err = platform::RenameNoReplace(temp.c_str(), dest);
    if (err == 0) {
      SyncDirectory(DirectoryOf(dest));
      return RM_STATUS_SUCCESS;
    }
    s = err == EEXIST ? Status(RM_STATUS_FILE_EXISTS) : Status(RM_STATUS_CREATE_IO_ERROR);
    if (err != EEXIST) NoteFailure(std::strerror(err));
  }
  platform::RemoveName(temp.c_str());
  return s;
}

// Every record of source, in id order from one snapshot, into txn.
Status CopyRecords(StorageFile& source, Transaction& txn) {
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
      if (!DecodedLength(f.record, f.record_length, &length) ||
          length > kMaxVariableRecordLength) {
        s = RM_STATUS_IO_ERROR;
        break;
      }
      decoded.resize(length);
      if (!DecodeRecord(f.record, f.record_length, decoded.data(), length)) {
        s = RM_STATUS_IO_ERROR;
        break;
      }
      record = decoded.data();
    }
    if (length < spec.record_length) {
      s = RM_STATUS_IO_ERROR;
      break;
    }
    for (unsigned k = 0; k < spec.keys.size(); ++k) BuildIndexKey(spec, k, record, keys[k].data());
    RecordId id;
    s = txn.Insert(f.record, f.record_length, key_pointers.data(), &id);
    if (s != RM_STATUS_SUCCESS) break;
    from = f.id + 1;
  }
  cursor->Release();
  return s == RM_STATUS_END_OF_FILE ? Status(RM_STATUS_SUCCESS) : s;
}

Status FillAndPublish(StorageFile& source, const std::string& filling, const char* dest) {
  std::shared_ptr<StorageFile> file;
  Status s = LmdbBackend().Open(filling.c_str(), OpenOptions{}, &file);
  if (s != RM_STATUS_SUCCESS) return s;
  std::unique_ptr<Transaction> txn;
  s = file->Begin(&txn);
  if (s != RM_STATUS_SUCCESS) return s;
  s = CopyRecords(source, *txn);
  if (s == RM_STATUS_SUCCESS) {
    s = txn->Commit(false);  // the published copy is flushed whole
  } else {
    txn->Abort();
  }
  if (s != RM_STATUS_SUCCESS) return s;
  return CopyCompacted(static_cast<LmdbFile&>(*file), dest);
}

Status CopyRecordByRecord(StorageFile& source, const char* dest) {
  const std::string filling =
      std::string(dest) + ".fill-" + std::to_string(platform::ProcessId());
  Status s = LmdbBackend().Create(filling.c_str(), source.spec(), false);
  if (s == RM_STATUS_FILE_EXISTS) {
    NoteFailure((filling + " is there already (left by a copy that did not end?)").c_str());
    return RM_STATUS_CREATE_IO_ERROR;
  }
  if (s != RM_STATUS_SUCCESS) return s;
  s = FillAndPublish(source, filling, dest);
  platform::RemoveName(filling.c_str());
  platform::RemoveName(LockFileName(filling).c_str());
  return s;
}

}  // namespace

}  // namespace recmgr

// A local dest is made here; a postgresql: one by its backend, from a
// postgresql: source by the server (Backend::CreateCopy).
extern "C" RECMGR_API int16_t recmgr_copy_file(const char* source, const char* dest) {
  recmgr::ClearFailure();
  if (source == nullptr || *source == '\0' || dest == nullptr || *dest == '\0')
    return RM_STATUS_INVALID_FILE_NAME;
  try {
    std::shared_ptr<recmgr::StorageFile> file;
    recmgr::OpenOptions options;
    options.read_only = true;
    int16_t s = recmgr::BackendFor(source).Open(source, options, &file);
    if (s != RM_STATUS_SUCCESS) return s;
    recmgr::Backend& made_by = recmgr::BackendFor(dest);
    if (&made_by != &recmgr::LmdbBackend()) return made_by.CreateCopy(dest, *file);
    if (auto* lmdb = dynamic_cast<recmgr::LmdbFile*>(file.get()))
      return recmgr::CopyCompacted(*lmdb, dest);
    return recmgr::CopyRecordByRecord(*file, dest);
  } catch (...) {
    return RM_STATUS_IO_ERROR;
  }
}
