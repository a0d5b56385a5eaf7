// copy.cc - a compacted copy of a file in use, for recmgr_copy_file.
//
// LMDB's compacting copy reads one snapshot and writes only the pages in
// use, renumbered.  It is written to a new file made under recmgr's rules
// for new files (no link followed, nothing there overwritten, the
// caller's umask), flushed, and only then given its name, which must be
// free: a copy never replaces a file, so no opener of that name can meet
// a half-written one.
#include <cerrno>
#include <cstring>
#include <string>

#include "failure.h"
#include "lmdb/file.h"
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

}  // namespace

}  // namespace recmgr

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
    recmgr::LmdbFile* lmdb = dynamic_cast<recmgr::LmdbFile*>(file.get());
    // A server's table is copied by the server's own means.
    if (lmdb == nullptr) return RM_STATUS_INVALID_OPERATION;
    return recmgr::CopyCompacted(*lmdb, dest);
  } catch (...) {
    return RM_STATUS_IO_ERROR;
  }
}
