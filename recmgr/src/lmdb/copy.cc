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

#include "failure.h"
#include "lmdb/backend.h"
#include "lmdb/file.h"
#include "lmdb/lock_file.h"
#include "record_walk.h"
#include "lmdb/publish.h"
#include "lmdb/status.h"
#include "platform/files.h"
#include "platform/process.h"
#include "recmgr.h"

namespace recmgr {
namespace {

// A temporary name beside dest: its number cannot be guessed, so that
// names planted ahead (in a directory anyone may write) stop no copy.
std::string TemporaryName(const char* dest, const char* kind) {
  return std::string(dest) + kind + std::to_string(platform::ProcessId()) + "." +
         std::to_string(UnguessableNumber());
}

Status CopyCompacted(LmdbFile& file, const char* dest) {
  std::string temp;
  platform::FileHandle fd = platform::kNoFile;
  int err = EEXIST;
  for (int attempt = 0; attempt < 8 && err == EEXIST; ++attempt) {
    temp = TemporaryName(dest, ".copy-");
    err = platform::CreateNew(temp.c_str(), &fd);
  }
  if (err != 0) {
    NoteFailure(("cannot make " + temp + ": " + std::strerror(err)).c_str());
    return RM_STATUS_CREATE_IO_ERROR;
  }
  // A reader without the lock table keeps writers' commits out while LMDB
  // reads its snapshot; the others' read transaction is in the table.
  Status s = file.MapLost();
  if (s == RM_STATUS_SUCCESS && file.mark_.used()) s = file.mark_.Enter(Clock::now() + LockWait());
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
  return ForEachRecordWithKeys(source, [&](RecordId, const uint8_t* stored, size_t length,
                                           const uint8_t* const* keys) {
    RecordId id;
    return txn.Insert(stored, length, keys, &id);
  });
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
  std::string filling;
  Status s = RM_STATUS_FILE_EXISTS;
  for (int attempt = 0; attempt < 8 && s == RM_STATUS_FILE_EXISTS; ++attempt) {
    filling = TemporaryName(dest, ".fill-");
    s = LmdbBackend().Create(filling.c_str(), source.spec(), false);
  }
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
