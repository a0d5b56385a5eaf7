// backend.cc - local files, each one LMDB environment in a single file
// (layout.h): opening one, with the checks that come before anything is
// read, and creating one.
#include "lmdb/backend.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "failure.h"
#include "lmdb/environment.h"
#include "lmdb/byte_locks.h"
#include "lmdb/file.h"
#include "lmdb/file_identity.h"
#include "lmdb/layout.h"
#include "lmdb/lock_file.h"
#include "lmdb/page_check.h"
#include "lmdb/presence.h"
#include "lmdb/publish.h"
#include "lmdb/readers_mark.h"
#include "lmdb/registry.h"
#include "lmdb/status.h"
#include "lmdb/walk_record.h"
#include "platform/files.h"
#include "platform/errors.h"
#include "platform/names.h"
#include "platform/process.h"
#include "recmgr.h"

namespace recmgr {
namespace {

class LmdbBackendImpl final : public Backend {
 public:
  Status Open(const char* name, const OpenOptions& options,
              std::shared_ptr<StorageFile>* out) override;
  Status Create(const char* name, const FileSpec& spec, bool replace) override;

 private:
  static Status OpenEnv(Registry& r, const char* name, const DataFile& data,
                        Clock::time_point deadline, LmdbFile** out, bool* start_again)
      REQUIRES(r.mu);
  static Status Build(const std::string& temp, const FileSpec& spec);
};

// Whether name still names the data file opened, and LMDB's descriptor is
// of that file.
bool StillNamed(const char* name, const FileIdentity& opened, MDB_env* env) {
  platform::FileHandle fd = platform::kNoFile;
  platform::NameKind kind;
  FileIdentity now, lmdb;
  return platform::LookUpName(name, true, &kind, &now) == 0 && now == opened &&
         mdb_env_get_fd(env, &fd) == MDB_SUCCESS && platform::IdentityOf(fd, &lmdb) &&
         lmdb == opened;
}


// LMDB trusts the file to hold every page its meta page counts; a
// truncated file would fault on the first read past its end.
Status CheckHoldsItsPages(MDB_env* env) {
  MDB_envinfo info;
  MDB_stat est;
  platform::FileHandle fd = platform::kNoFile;
  uint64_t size = 0;
  mdb_env_info(env, &info);
  mdb_env_stat(env, &est);
  if (mdb_env_get_fd(env, &fd) != MDB_SUCCESS || !platform::FileSize(fd, &size) ||
      (uint64_t(info.me_last_pgno) + 1) * est.ms_psize > size)
    return RM_STATUS_NOT_A_RECORD_MANAGER_FILE;
  return RM_STATUS_SUCCESS;
}

// Before any read: LMDB trusts the bytes inside its pages.  A version this
// user has seen walked, or written by recmgr, is not walked again.
Status CheckPagesOnce(MDB_env* env, Registry& r) REQUIRES(r.mu) {
  MDB_envinfo info;
  platform::FileHandle fd = platform::kNoFile;
  mdb_env_info(env, &info);
  if (mdb_env_get_fd(env, &fd) != MDB_SUCCESS) return RM_STATUS_IO_ERROR;
  FileVersion version;
  const bool known = VersionOf(fd, info.me_last_txnid, &version);
  if (known && r.walked.count(version.facts) != 0) return RM_STATUS_SUCCESS;
  const WalkNote found = NoteStateOf(known, version);
  if (found != WalkNote::kNoted) {
    Status s = CheckLmdbPages(env);
    if (s != RM_STATUS_SUCCESS) return s;
    if (known) NoteWalked(version);
  }
  if (known) r.walked.emplace(version.facts, found);
  return RM_STATUS_SUCCESS;
}

// What an open of an environment holds so far; Fail lets it all go.
struct Opening {
  explicit Opening(const DataFile& d) : data(d) {}
  const DataFile& data;
  LockFile lock;
  TableDecision how;
  bool with_table = false;
  bool marked = false;  // the readers' mark, for the open's own reads
  MDB_env* env = nullptr;

  Status Fail(Status status) {
    // The lock file's descriptor after LMDB: it carried LMDB's locks.
    if (env != nullptr) mdb_env_close(env);
    platform::CloseFile(lock.fd);
    if (marked) UnmarkAfterReading(data.fd);
    return status;
  }
};

// Step 1: the lock file to use, or none; without one, the open's own
// reads are one call of a reader.
Status ChooseTable(Registry& r, const char* name, Clock::time_point deadline, Opening* o,
                   bool* start_again) REQUIRES(r.mu) {
  const UsedHere used_here = [&r](const FileIdentity& lock)
                                 REQUIRES(r.mu) { return r.UsesLockFile(lock); };
  const DataFile& data = o->data;
  Status s = PrepareLockFile(name, data.fd, data.writable, data.first, used_here, deadline,
                             &o->lock, &o->how);
  if (s != RM_STATUS_SUCCESS) return s;
  if (o->how.kind == TableDecision::kStartAgain) {
    *start_again = true;
    return RM_STATUS_FILE_IN_USE;
  }
  o->with_table = o->how.kind == TableDecision::kUseTable;
  if (o->with_table) return RM_STATUS_SUCCESS;
  s = MarkForReading(data.fd, deadline);
  o->marked = s == RM_STATUS_SUCCESS;
  return s;
}

// Step 2: LMDB's environment over the chosen files.
Status OpenLmdb(const char* name, bool full_sync, Opening* o, bool* start_again) {
  // No read-ahead: a cold lookup reads its few pages, not megabytes (a
  // walk turns it back on: cursor.cc).
  unsigned flags = MDB_NOSUBDIR | MDB_NOTLS | MDB_NORDAHEAD;
  if (!(o->with_table && o->data.writable)) flags |= MDB_RDONLY;
  if (!o->with_table) flags |= MDB_NOLOCK;
  if (!full_sync) flags |= MDB_NOMETASYNC;
  std::string lmdb_name;
  if (!platform::LmdbName(name, &lmdb_name)) return RM_STATUS_INVALID_FILE_NAME;
  // Where the address space refuses the map (ulimit -v, other large maps),
  // smaller ones are tried, down to the file itself.
  size_t map = OpenMapSize(o->data.size, o->data.fd);
  const size_t least = SmallestMapSize(o->data.size);
  int rc;
  for (;;) {
    rc = mdb_env_create(&o->env);
    if (rc != MDB_SUCCESS) {
      o->env = nullptr;
      return StatusFromLmdb(rc, LmdbDoing::kOpen);
    }
    mdb_env_set_maxdbs(o->env, kMaxKeys + 2);
    mdb_env_set_maxreaders(o->env, kMaxReaders);
    mdb_env_set_mapsize(o->env, map);
    rc = mdb_env_open(o->env, lmdb_name.c_str(), flags, 0666);
    if (platform::ErrnoFromSystem(rc) != ENOMEM || map <= least) break;
    mdb_env_close(o->env);
    o->env = nullptr;
    map = map / 2 > least ? map / 2 : least;
  }
  if (platform::ErrnoFromSystem(rc) == ENOMEM) {
    NoteFailure(("no address space for a map of " + std::to_string(map) + " bytes").c_str());
    return RM_STATUS_NO_MAP_SPACE;
  }
  // A refusal of the moment (on Windows a sharing or lock violation):
  // open again.  (LMDB's cut of a file that another process had grown
  // and maps was one, before its file ends were only moved out:
  // lmdb_file_end.h.)
  if (platform::ErrnoFromSystem(rc) == EBUSY) *start_again = true;
  // Where the lock table's mutexes are named objects, which end with
  // their last handle, a table still held (LMDB's lock on its first byte)
  // whose mutexes are gone is one whose last user is ending: its handles
  // are closed one by one (at its exit, or in LMDB's close), the one that
  // holds the lock not yet.  Once that one is closed too, the next open
  // makes the table afresh: open again.
  if (platform::TableMutexesAreNamed() && platform::ErrnoFromSystem(rc) == ENOENT)
    *start_again = true;
  return rc == MDB_SUCCESS ? Status(RM_STATUS_SUCCESS) : StatusFromLmdb(rc, LmdbDoing::kOpen);
}

// Whether LMDB can mark this process as a reader of the table: it locks
// one byte of the lock file per process, at the first read.
bool MayJoinTheTable(MDB_env* env) {
  MDB_txn* txn = nullptr;
  const int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  if (rc == MDB_SUCCESS) mdb_txn_abort(txn);
  const int err = platform::ErrnoFromSystem(rc);
  return err != EAGAIN && err != EACCES;
}

// Step 2 again, without the table that could not be joined.
Status ReadWithoutTable(const char* name, bool full_sync, Clock::time_point deadline, Opening* o,
                        bool* start_again) {
  mdb_env_close(o->env);
  o->env = nullptr;
  platform::CloseFile(o->lock.fd);
  o->lock = LockFile{};
  o->with_table = false;
  o->how.kind = TableDecision::kReadWithoutTable;
  o->how.writes = RM_STATUS_FILE_IN_USE;
  o->how.why = "another process keeps a lock on " + LockFileName(name) +
               " that shuts this process out of its lock table";
  Status s = MarkForReading(o->data.fd, deadline);
  o->marked = s == RM_STATUS_SUCCESS;
  if (s == RM_STATUS_SUCCESS) s = OpenLmdb(name, full_sync, o, start_again);
  return s;
}

// Step 3: what must hold before LMDB reads a page.  LMDB opened both files
// by name: a creation may have replaced them since they were chosen.
// Checked before this opener shares its presence, so no other opener has
// used what it made meanwhile.
Status CheckBeforeReading(Registry& r, const char* name, Opening* o, bool* start_again)
    REQUIRES(r.mu) {
  if (!StillNamed(name, o->data.identity, o->env) ||
      (o->with_table && !LockFileStillAt(name, o->lock))) {
    *start_again = true;
    return RM_STATUS_FILE_IN_USE;
  }
  Status s = CheckHoldsItsPages(o->env);
  if (s != RM_STATUS_SUCCESS) return s;
  int dead = 0;
  if (o->with_table) mdb_reader_check(o->env, &dead);  // killed readers pin pages
  return CheckPagesOnce(o->env, r);
}

// Step 5: the open file, taking over what the open holds.  Done with what
// only a first opener may do: others may come in.
LmdbFile* Adopt(Opening* o, bool full_sync, FileSpec spec, MDB_dbi records, const MDB_dbi* index) {
  if (o->marked) UnmarkAfterReading(o->data.fd);
  if (!o->with_table) {
    // Presence tells who uses a table with the file: not such a reader.
    UnlockBytes(o->data.fd, kPresenceByte, 1);
  } else if (o->data.first) {
    SharePresence(o->lock.fd, kLockFilePresenceByte);
    SharePresence(o->data.fd, kPresenceByte);
  }
  auto* f = new LmdbFile(o->env, o->data.identity, std::move(spec), o->data.writable, full_sync,
                         o->data.fd, o->lock);
  if (!o->with_table) {
    f->refused_writes_ = o->how.writes;
    f->refused_why_ = o->how.why;
  }
  f->records_ = records;
  std::memcpy(f->index_, index, sizeof f->index_);
  return f;
}

// The environment over data, with the lock file that PrepareLockFile
// chose or without one.  The caller holds the registry's lock.
Status LmdbBackendImpl::OpenEnv(Registry& r, const char* name, const DataFile& data,
                                Clock::time_point deadline, LmdbFile** out, bool* start_again) {
  *start_again = false;
  Status s = CheckLooksLikeLmdb(data.fd);
  if (s != RM_STATUS_SUCCESS) return s;
  Opening o(data);
  s = ChooseTable(r, name, deadline, &o, start_again);
  if (s != RM_STATUS_SUCCESS) return s;  // nothing held yet
  const bool full_sync = FullSyncFromEnvironment();
  s = OpenLmdb(name, full_sync, &o, start_again);
  if (s == RM_STATUS_SUCCESS && o.with_table && !MayJoinTheTable(o.env)) {
    // A read lock another process keeps on the lock file (one an earlier
    // version left readable by all) shuts LMDB's mark of this process
    // out of the table: read without it rather than not at all.
    s = ReadWithoutTable(name, full_sync, deadline, &o, start_again);
  }
  if (s == RM_STATUS_SUCCESS) s = CheckBeforeReading(r, name, &o, start_again);
  // Step 4: the file's specification and its databases.
  FileSpec spec;
  MDB_dbi records;
  MDB_dbi index[kMaxKeys];
  if (s == RM_STATUS_SUCCESS) s = ReadSpecAndOpenDbs(o.env, &spec, &records, index);
  if (s != RM_STATUS_SUCCESS) return o.Fail(s);
  *out = Adopt(&o, full_sync, std::move(spec), records, index);
  (*out)->name_ = name;
  return RM_STATUS_SUCCESS;
}

Status LmdbBackendImpl::Open(const char* name, const OpenOptions& /*options*/,
                             std::shared_ptr<StorageFile>* out) {
  GuardAgainstFork();
  Registry& r = Registry::Get();
  MutexLock g(r.mu);
  const Clock::time_point deadline = Clock::now() + LockWait();
  for (;;) {
    platform::NameKind kind;
    FileIdentity key;
    const int err = platform::LookUpName(name, true, &kind, &key);
    if (err != 0) return StatusFromLmdb(err, LmdbDoing::kOpen);
    if (kind != platform::NameKind::kFile) {
      NoteFailure((std::string(name) + platform::NotAFileText(kind)).c_str());
      return RM_STATUS_NOT_A_RECORD_MANAGER_FILE;
    }
    // Open here already: this process's presence keeps the file in place.
    auto it = r.files.find(key);
    if (it != r.files.end()) {
      *out = r.Share(it->second);
      return RM_STATUS_SUCCESS;
    }
    DataFile data;
    Status s = OpenDataFile(name, g, deadline, &data);
    if (s != RM_STATUS_SUCCESS) return s;
    // Another thread may have opened it while the lock was let go.
    it = r.files.find(data.identity);
    if (it != r.files.end() || !data.regular) {
      platform::CloseFile(data.fd);
      if (it == r.files.end()) return RM_STATUS_NOT_A_RECORD_MANAGER_FILE;
      *out = r.Share(it->second);
      return RM_STATUS_SUCCESS;
    }
    LmdbFile* f = nullptr;
    bool start_again = false;
    s = OpenEnv(r, name, data, deadline, &f, &start_again);
    if (s != RM_STATUS_SUCCESS) {
      platform::CloseFile(data.fd);
      if (start_again && Clock::now() < deadline) continue;
      return s;
    }
    r.files[f->identity_] = f;
    *out = r.Share(f);
    return RM_STATUS_SUCCESS;
  }
}

// Makes the new file's contents under its temporary name (an empty file
// of ours, already made), with a lock file made here, both with their
// blocks allocated so that a full disk is a status.
Status LmdbBackendImpl::Build(const std::string& temp, const FileSpec& spec) {
  const FileHandle lock_fd = CreateLockFileFor(temp);
  if (lock_fd == platform::kNoFile) return StatusFromLmdb(errno, LmdbDoing::kCreate);
  int err = AllocateLockFile(lock_fd);
  if (err != 0) {
    platform::CloseFile(lock_fd);
    return StatusFromLmdb(err, LmdbDoing::kCreate);
  }
  MDB_env* env;
  int rc = mdb_env_create(&env);
  if (rc != MDB_SUCCESS) {
    platform::CloseFile(lock_fd);
    return StatusFromLmdb(rc, LmdbDoing::kCreate);
  }
  mdb_env_set_maxdbs(env, kMaxKeys + 2);
  mdb_env_set_maxreaders(env, kMaxReaders);
  mdb_env_set_mapsize(env, CreateMapSize());
  std::string lmdb_name;
  rc = platform::LmdbName(temp.c_str(), &lmdb_name) ? MDB_SUCCESS : EINVAL;
  if (rc == MDB_SUCCESS) rc = mdb_env_open(env, lmdb_name.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0666);
  MDB_txn* txn = nullptr;
  if (rc == MDB_SUCCESS) rc = mdb_txn_begin(env, nullptr, 0, &txn);
  if (rc == MDB_SUCCESS) {
    MDB_dbi dbi;
    MDB_val k{sizeof kSpecKey - 1, const_cast<char*>(kSpecKey)};
    MDB_val v{spec.image.size(), const_cast<uint8_t*>(spec.image.data())};
    rc = mdb_dbi_open(txn, kSpecDb, MDB_CREATE, &dbi);
    if (rc == MDB_SUCCESS) rc = mdb_put(txn, dbi, &k, &v, 0);
    if (rc == MDB_SUCCESS) rc = mdb_dbi_open(txn, kRecordsDb, MDB_CREATE, &dbi);
    for (size_t i = 0; rc == MDB_SUCCESS && i < spec.keys.size(); ++i)
      rc = mdb_dbi_open(txn, IndexDbName(unsigned(i)).c_str(), MDB_CREATE | kIndexFlags, &dbi);
    if (rc == MDB_SUCCESS)
      rc = mdb_txn_commit(txn);
    else
      mdb_txn_abort(txn);
  }
  if (rc == MDB_SUCCESS) rc = mdb_env_sync(env, 1);
  mdb_env_close(env);
  platform::CloseFile(lock_fd);  // after LMDB: the descriptor carried its record locks
  return StatusFromLmdb(rc, LmdbDoing::kCreate);
}

// Builds the new file completely under a temporary name beside the old
// one, with its own lock file, flushes it, and only then renames both into
// place: a failure at any step leaves the old file as it was.  The
// registry's lock is taken only to publish, and never while the file
// system is waited on.
Status LmdbBackendImpl::Create(const char* name, const FileSpec& spec, bool replace) {
  GuardAgainstFork();
  Registry& r = Registry::Get();
  platform::NameKind kind;
  FileIdentity key;
  // Refusals that need no new file come first; Publish checks again.
  int err = platform::LookUpName(name, false, &kind, &key);
  if (err == 0) {
    if (!replace) return RM_STATUS_FILE_EXISTS;
    // A symlink is replaced like a file, but one that leads nowhere or to
    // something other than a file is a mistake to report at once.
    if (kind == platform::NameKind::kLink && platform::LookUpName(name, true, &kind, &key) != 0) {
      NoteFailure((std::string(name) + " is a symbolic link that leads nowhere").c_str());
      return RM_STATUS_CREATE_IO_ERROR;
    }
    if (kind != platform::NameKind::kFile) {
      NoteFailure((std::string(name) + platform::NotAFileText(kind)).c_str());
      return RM_STATUS_CREATE_IO_ERROR;
    }
    MutexLock g(r.mu);
    if (r.files.count(key)) return RM_STATUS_FILE_IN_USE;
  } else if (err != ENOENT) {
    return StatusFromLmdb(err, LmdbDoing::kCreate);
  }

  const std::string path(name);
  RemoveLeftovers(path);
  // Ours from the first moment: a name planted here (a symlink, another
  // user's file) is never used.  The name ends in a number nobody can
  // guess, so that names planted ahead cannot stop every creation.
  std::string temp;
  FileHandle temp_fd = platform::kNoFile;
  err = EEXIST;
  for (int attempt = 0; attempt < 8 && temp_fd == platform::kNoFile && err == EEXIST; ++attempt) {
    temp = path + ".creating." + std::to_string(platform::ProcessId()) + "." +
           std::to_string(UnguessableNumber());
    temp_fd = CreateExclusive(temp);
    if (temp_fd == platform::kNoFile) err = errno;
  }
  if (temp_fd == platform::kNoFile) {
    NoteFailure(("cannot make the temporary file " + temp + ": " + std::strerror(err)).c_str());
    return StatusFromLmdb(err, LmdbDoing::kCreate);
  }
  const std::string temp_lock = LockFileName(temp);
  // Held until both files are in place: it tells a cleaner that the
  // creator lives, and keeps openers of the new file waiting meanwhile.
  TryLockBytes(temp_fd, kPresenceByte, 1, LockMode::kExclusive);
  Status s = Build(temp, spec);
  FileHandle lock_fd = platform::kNoFile;
  if (s == RM_STATUS_SUCCESS) {
    err = platform::OpenExisting(temp_lock.c_str(), true, &lock_fd, false, true);
    if (err != 0) s = StatusFromLmdb(err, LmdbDoing::kCreate);
  }
  if (s == RM_STATUS_SUCCESS) {
    TryLockBytes(lock_fd, kLockFilePresenceByte, 1, LockMode::kExclusive);
    MutexLock g(r.mu);
    s = PublishFile(
        g,
        [&r](const FileIdentity& file)
            REQUIRES(r.mu) { return r.files.count(file) > 0 || r.UsesLockFile(file); },
        temp, temp_lock, name, replace);
  }
  platform::CloseFile(lock_fd);
  platform::CloseFile(temp_fd);
  if (s != RM_STATUS_SUCCESS) {
    platform::RemoveName(temp_lock.c_str());
    platform::RemoveName(temp.c_str());
    return s;
  }
  SyncDirectory(DirectoryOf(path));
  return RM_STATUS_SUCCESS;
}

}  // namespace

uint64_t UnguessableNumber() {
  static std::atomic<uint64_t> counter{0};
  uint64_t n = counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
  try {
    std::random_device random;
    n ^= (uint64_t(random()) << 32) ^ random();
  } catch (...) {
    n ^= uint64_t(Clock::now().time_since_epoch().count());
  }
  return n;
}

Backend& LmdbBackend() {
  static LmdbBackendImpl* backend = new LmdbBackendImpl;
  return *backend;
}

bool FullSyncFromEnvironment() {
  const char* v = std::getenv("RECMGR_SYNC");
  return v != nullptr && std::strcmp(v, "full") == 0;
}

}  // namespace recmgr
