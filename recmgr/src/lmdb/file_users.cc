// file_users.cc - recmgr_file_users: who holds a local file now, as the
// lock bytes of its data file tell (byte_locks.h), and how this process's
// first open found its walk note.
#include <cstring>
#include <memory>
#include <string>

#include "failure.h"
#include "lmdb/byte_locks.h"
#include "lmdb/file.h"
#include "lmdb/registry.h"
#include "lmdb/walk_record.h"
#include "recmgr.h"
#include "storage.h"

namespace recmgr {
namespace {

int32_t NoteNumber(WalkNote note) {
  switch (note) {
    case WalkNote::kNoted:
      return RECMGR_WALK_NOTED;
    case WalkNote::kNotNoted:
      return RECMGR_WALK_NOT_NOTED;
    case WalkNote::kUnusedOnFileSystem:
      return RECMGR_WALK_NOTES_UNUSED;
    case WalkNote::kNoBirthTime:
      return RECMGR_WALK_NO_BIRTH_TIME;
    case WalkNote::kNoDirectory:
      break;
  }
  return RECMGR_WALK_NO_NOTES_DIRECTORY;
}

void Fill(LmdbFile& file, RecmgrFileUsers* out) {
  const FileHandle fd = file.data_fd_;
  int64_t pid = -1;
  // A reader without the lock table holds the mark shared during a call;
  // a committing writer holds it exclusive, which is no such reader.
  out->reader_without_write = LockedByOther(fd, kMarkByte, 1, LockMode::kExclusive, &pid) &&
                              !LockedByOther(fd, kMarkByte, 1, LockMode::kShared);
  out->reader_pid = out->reader_without_write && pid > 0 ? int32_t(pid) : -1;
  out->writer = LockedByOther(fd, kGateByte, 1, LockMode::kShared, &pid);
  out->writer_pid = out->writer && pid > 0 ? int32_t(pid) : -1;
  MDB_envinfo info{};
  // A lost map (LmdbFile::ResizeMap) has no meta page to read.
  const bool mapped = file.map_lost_.load() == RM_STATUS_SUCCESS;
  if (mapped) mdb_env_info(file.env_, &info);
  FileVersion version;
  const bool known = mapped && VersionOf(fd, info.me_last_txnid, &version);
  WalkNote note = NoteStateOf(known, version);
  if (known) {
    Registry& r = Registry::Get();
    MutexLock g(r.mu);
    auto it = r.walked.find(version.facts);
    if (it != r.walked.end()) note = it->second;
  }
  out->walk_note = NoteNumber(note);
  const std::string fs = FileSystemName(fd);
  std::strncpy(out->file_system, fs.c_str(), sizeof out->file_system - 1);
}

}  // namespace
}  // namespace recmgr

extern "C" RECMGR_API int16_t recmgr_file_users(const char* path, RecmgrFileUsers* users) {
  recmgr::ClearFailure();
  if (path == nullptr || *path == '\0') return RM_STATUS_INVALID_FILE_NAME;
  if (users == nullptr) return RM_STATUS_INVALID_OPERATION;
  *users = RecmgrFileUsers{};
  try {
    std::shared_ptr<recmgr::StorageFile> file;
    recmgr::OpenOptions options;
    options.read_only = true;
    int16_t s = recmgr::BackendFor(path).Open(path, options, &file);
    if (s != RM_STATUS_SUCCESS) return s;
    auto* lmdb = dynamic_cast<recmgr::LmdbFile*>(file.get());
    if (lmdb == nullptr) return RM_STATUS_INVALID_OPERATION;
    recmgr::Fill(*lmdb, users);
    return RM_STATUS_SUCCESS;
  } catch (...) {
    return RM_STATUS_IO_ERROR;
  }
}
