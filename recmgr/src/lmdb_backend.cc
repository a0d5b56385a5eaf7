// lmdb_backend.cc - the storage seam over LMDB.
//
// A file is one LMDB environment in a single file (MDB_NOSUBDIR) with its
// lock file beside it ("<name>-lock").  Named databases inside:
//   spec      "spec" -> the creation block as created (FileSpec::image)
//   records   8-byte big-endian id -> the record as stored
//   index.K   index key of key K, trailing NULs trimmed to at least one
//             byte -> 8-byte big-endian ids (MDB_DUPSORT | MDB_DUPFIXED)
// Trimming keeps the order of fixed-length keys (a trimmed key is a prefix
// of its full key followed only by NULs), and big-endian ids sorted as
// duplicates keep insertion order among equal keys.
//
// LMDB forbids opening one file twice in a process, so the registry keeps
// one environment per device and inode, counted by its holders, and never
// two over one lock file.
//
// A creation renames a new file over the old one, and a process still
// writing the old one would lose its inserts.  So every process that has
// a file open holds a shared flock on it, and a creation takes the old
// file exclusively before replacing it.  An opener that gets the flock
// exclusively knows that nobody else has the file open, which is when its
// lock file may be made anew (lmdb_lock_file.h).  flock, not fcntl: an
// fcntl lock belongs to the whole process and goes with any close of the
// file, LMDB's own included.
#include "lmdb_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <lmdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include "lmdb_lock_file.h"
#include "lmdb_page_check.h"
#include "lmdb_read_pool.h"
#include "lmdb_status.h"
#include "lmdb_walk_record.h"
#include "lmdb_writer_gate.h"
#include "thread_identity.h"

namespace recmgr {
namespace {

constexpr char kSpecDb[] = "spec";
constexpr char kSpecKey[] = "spec";
constexpr char kRecordsDb[] = "records";
constexpr unsigned kIndexFlags = MDB_DUPSORT | MDB_DUPFIXED;
constexpr uint32_t kLmdbMagic = 0xBEEFC0DE;
// Address space only: LMDB's file grows with its data, not with the map.
constexpr size_t kInitialMapSize =
    sizeof(size_t) >= 8 ? size_t(64) << 30 : size_t(1) << 30;
constexpr size_t kMaxMapSize =
    sizeof(size_t) >= 8 ? size_t(1) << 46 : size_t(1) << 30;
constexpr size_t kMapGrain = sizeof(size_t) >= 8 ? size_t(1) << 30 : size_t(1) << 24;
constexpr size_t kCreateMapSize = size_t(64) << 20;
constexpr size_t kMinMapSize = size_t(1) << 20;

// RECMGR_MAP_SIZE (bytes) starts the map smaller, for address spaces that
// are tight; the map still grows as the file and the disk require.
size_t InitialMapSize() {
  const char* v = std::getenv("RECMGR_MAP_SIZE");
  if (v == nullptr || *v == '\0') return kInitialMapSize;
  char* end;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (*end != '\0' || n < kMinMapSize) return kMinMapSize;
  return n > kInitialMapSize ? kInitialMapSize : size_t(n);
}

// The map a file of used bytes needs so that no transaction can run out
// of it while the disk has room: the file, the disk's free space and some
// slack, and never under twice the file.  A map can only grow between
// write transactions, so a transaction's room is fixed when it begins.
size_t MapSizeFor(uint64_t used, int fd) {
  uint64_t want = used * 2;
  struct statvfs vfs;
  if (fd >= 0 && ::fstatvfs(fd, &vfs) == 0) {
    uint64_t free_bytes = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    if (used + free_bytes + kMapGrain > want) want = used + free_bytes + kMapGrain;
  }
  if (want > kMaxMapSize) want = kMaxMapSize;
  want = (want + kMapGrain - 1) / kMapGrain * kMapGrain;
  const size_t floor = InitialMapSize();
  return want < floor ? floor : size_t(want);
}

void PutId(RecordId id, uint8_t out[8]) {
  for (int i = 7; i >= 0; --i, id >>= 8) out[i] = uint8_t(id);
}

RecordId GetId(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  RecordId id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | b[i];
  return id;
}

// A reader-writer lock whose readers are spread over cache lines, so that
// threads reading one file do not all write the same lock word: a reader
// takes the shared lock of its thread's shard, a writer every shard.
class ShardedSharedMutex {
 public:
  std::shared_mutex& reader() { return shards_[ThreadShard(kShards)].mu; }
  void lock() {
    for (Shard& s : shards_) s.mu.lock();
  }
  void unlock() {
    for (Shard& s : shards_) s.mu.unlock();
  }

 private:
  static constexpr unsigned kShards = 16;
  struct alignas(64) Shard {
    std::shared_mutex mu;
  };
  Shard shards_[kShards];
};

size_t TrimmedLength(const uint8_t* key, size_t n) {
  // Keys are mostly NUL padding: skip it eight bytes at a time.
  for (uint64_t w; n > 8; n -= 8) {
    std::memcpy(&w, key + n - 8, 8);
    if (w != 0) break;
  }
  while (n > 1 && key[n - 1] == 0) --n;
  return n;
}

std::string IndexDbName(unsigned k) { return "index." + std::to_string(k); }

struct FileKey {
  dev_t dev;
  ino_t ino;
  bool operator<(const FileKey& o) const {
    return dev != o.dev ? dev < o.dev : ino < o.ino;
  }
};

using Clock = std::chrono::steady_clock;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Tries flock op once without waiting.  Returns 0 when the lock is held,
// and also where the file system has no flock (the file is then used
// unlocked); EWOULDBLOCK when another holds it; else the error.
int TryFlock(int fd, int op) {
  for (;;) {
    if (::flock(fd, op | LOCK_NB) == 0) return 0;
    int err = errno;
    if (err == EINTR) continue;
    if (err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP ||
        err == ENOSYS || err == EINVAL)
      return 0;
    return err;
  }
}

void SleepBeforeRetry() {
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Opens name and takes its flock, exclusively when nobody else has the
// file open, else shared; waits until deadline for a creation or a first
// opener that holds it exclusively, with `held` (the registry's lock)
// released while it sleeps.  Checks afterwards that the name still names
// the file locked: a creation may have replaced it in between.
Status OpenLocked(const char* name, std::unique_lock<std::mutex>& held,
                  Clock::time_point deadline, int* out, struct stat* st,
                  bool* exclusive) {
  for (;;) {
    // O_NONBLOCK: a FIFO put at the name must not hang the open.
    int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return StatusFromLmdb(errno, LmdbDoing::kOpen);
    int err = TryFlock(fd, LOCK_EX);
    *exclusive = err == 0;
    if (err == EWOULDBLOCK) err = TryFlock(fd, LOCK_SH);
    struct stat now;
    if (err == 0 && (::fstat(fd, st) != 0 || ::stat(name, &now) != 0))
      err = errno;
    if (err == 0 && SameFile(*st, now)) {
      *out = fd;
      return RM_STATUS_SUCCESS;
    }
    ::close(fd);
    if (err != 0 && err != EWOULDBLOCK)
      return StatusFromLmdb(err, LmdbDoing::kOpen);
    if (Clock::now() >= deadline) return RM_STATUS_FILE_IN_USE;
    if (err == EWOULDBLOCK) {
      held.unlock();
      SleepBeforeRetry();
      held.lock();
    }
  }
}

// Turns the exclusive flock of a first opener into a shared one, so that
// others may open the file.  The change is not atomic: a creation may
// replace the file meanwhile, which *replaced tells.
Status ShareFlock(const char* name, int fd, Clock::time_point deadline,
                  bool* replaced) {
  for (;;) {
    int err = TryFlock(fd, LOCK_SH);
    if (err == 0) {
      struct stat locked, now;
      *replaced = ::fstat(fd, &locked) != 0 || ::stat(name, &now) != 0 ||
                  !SameFile(locked, now);
      return RM_STATUS_SUCCESS;
    }
    if (err != EWOULDBLOCK) return StatusFromLmdb(err, LmdbDoing::kOpen);
    if (Clock::now() >= deadline) return RM_STATUS_FILE_IN_USE;
    SleepBeforeRetry();
  }
}

// Reads the first bytes of the file and tells whether LMDB's meta page is
// there.  Keeps LMDB from turning an empty or foreign file into a new
// environment.
Status CheckLooksLikeLmdb(int fd) {
  uint8_t head[24];
  ssize_t n;
  do n = ::pread(fd, head, sizeof head, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return StatusFromLmdb(errno, LmdbDoing::kOpen);
  // A page header of 16 bytes, then the meta's magic in host order.
  uint32_t magic = 0;
  if (n >= 20) std::memcpy(&magic, head + 16, 4);
  return magic == kLmdbMagic ? RM_STATUS_SUCCESS
                             : RM_STATUS_NOT_A_RECORD_MANAGER_FILE;
}

// LMDB reports a short write as EIO.  When the file has reached the
// process's file-size limit or the file system has no room left, the
// truth is a full disk.
int RefineWriteError(int rc, MDB_env* env) {
  if (rc != EIO) return rc;
  int fd = -1;
  struct stat st;
  struct statvfs vfs;
  struct rlimit limit;
  if (mdb_env_get_fd(env, &fd) != MDB_SUCCESS || fstat(fd, &st) != 0) return rc;
  const uint64_t slack = uint64_t(1) << 20;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      uint64_t(st.st_size) + slack > uint64_t(limit.rlim_cur))
    return EFBIG;
  if (fstatvfs(fd, &vfs) == 0 && uint64_t(vfs.f_bavail) * vfs.f_frsize < slack)
    return ENOSPC;
  return rc;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

class LmdbFile;

// One file as it was born: device, inode and the inode's birth time, so
// that a recycled inode number is a different file.
struct FileBirth {
  dev_t dev;
  ino_t ino;
  int64_t sec;
  uint32_t nsec;
  bool operator<(const FileBirth& o) const {
    if (dev != o.dev) return dev < o.dev;
    if (ino != o.ino) return ino < o.ino;
    return sec != o.sec ? sec < o.sec : nsec < o.nsec;
  }
};

// False where the file system keeps no birth time.
bool BirthOf(int fd, FileBirth* out) {
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0 ||
      !(sx.stx_mask & STATX_BTIME))
    return false;
  *out = FileBirth{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino,
                   sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  return true;
}

// The process's open environments.  Its lock guards open and close
// bookkeeping only; reads and writes never take it.
class Registry {
 public:
  std::mutex mu;
  std::map<FileKey, LmdbFile*> files;
  // Files whose pages this process has walked.  The walk costs time in
  // proportion to the file, so a process walks a file once; what LMDB
  // writes into it afterwards it trusts, as it trusts its own writes.
  std::set<FileBirth> walked;
  std::atomic<unsigned long> create_counter{0};

  static Registry& Get() {
    static Registry* r = new Registry;  // never destroyed: blocks may
    return *r;                          // outlive static destruction
  }
  std::shared_ptr<StorageFile> Share(LmdbFile* f);
  void Release(LmdbFile* f);
  // Whether an open environment uses the lock file (dev, ino).  Caller
  // holds mu.
  bool UsesLockFile(dev_t dev, ino_t ino) const;
};

class LmdbFile final : public StorageFile {
 public:
  LmdbFile(MDB_env* env, FileKey key, FileSpec spec, bool writable,
           bool full_sync, LockFile lock)
      : env_(env),
        key_(key),
        spec_(std::move(spec)),
        writable_(writable),
        env_full_sync_(full_sync),
        pid_(getpid()),
        lock_(lock),
        readers_(env) {
    gate_.SetDescriptor(lock.fd);
  }
  // A child of fork leaves its parent's environment alone: closing it
  // would clear the parent's reader slots in the shared lock table.  The
  // lock file's descriptor outlives the environment (closing it would drop
  // LMDB's record locks on the table); the flock goes last: until then no
  // creation may replace the file.
  ~LmdbFile() override {
    if (getpid() != pid_) return;
    NoteLastCommit();
    readers_.Clear();
    mdb_env_close(env_);
    if (lock_.fd >= 0) ::close(lock_.fd);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  const FileSpec& spec() const override { return spec_; }
  bool writable() const override { return writable_; }
  Status Begin(std::unique_ptr<Transaction>* out) override;
  Status NewCursor(std::unique_ptr<Cursor>* out) override;
  Status Stat(FileStats* out) override;
  Status StorageInfo(RecmgrStorageInfo* out) override;

  // Takes the map size that another process set, or at_least bytes.
  // Never call while this thread holds map_lock_.
  Status ResizeMap(size_t at_least);
  // Grows the map before a write transaction so that it cannot fill
  // before the disk does: LMDB's MDB_MAP_FULL spoils the transaction it
  // hits.  Called with the writer gate held.
  Status GrowIfNeeded();
  Status CountFreePages(MDB_txn* txn, uint64_t* pages);
  // Notes the version just committed as well-formed, at most once a
  // second; the last one is noted at close if nothing changed it since.
  void NoteCommitted();
  void NoteLastCommit();

  MDB_env* env_;
  FileKey key_;
  FileSpec spec_;
  bool writable_;
  bool env_full_sync_;  // commits already sync the meta page
  pid_t pid_;
  int lock_fd_ = -1;  // holds the shared flock; guarded by Registry::mu
  LockFile lock_;     // the lock file LMDB uses; its descriptor: the gate's
  MDB_dbi records_ = 0;
  MDB_dbi index_[kMaxKeys] = {};
  int refs_ = 0;  // guarded by Registry::mu

  // Shared within every call that touches the map, exclusive only while
  // the map size changes (LMDB remaps then).
  ShardedSharedMutex map_lock_;
  WriterGate gate_;
  ReadPool readers_;
  std::mutex note_mu_;
  FileVersion last_commit_;  // guarded by note_mu_
  bool last_commit_noted_ = true;
  Clock::time_point last_note_{};
};

class LmdbTransaction final : public Transaction {
 public:
  explicit LmdbTransaction(LmdbFile* file) : file_(file) {}
  ~LmdbTransaction() override { Abort(); }

  // Called with the writer gate held, so LMDB's writer lock is free (but
  // for programs other than recmgr).  The map lock is held only until the
  // transaction has begun: from then on LMDB itself refuses to remap.
  Status Start() {
    std::shared_lock<std::shared_mutex> hold(file_->map_lock_.reader());
    int rc = mdb_txn_begin(file_->env_, nullptr, 0, &txn_);
    if (rc == MDB_MAP_RESIZED) {
      hold.unlock();
      Status s = file_->ResizeMap(0);
      if (s != RM_STATUS_SUCCESS) return s;
      hold.lock();
      rc = mdb_txn_begin(file_->env_, nullptr, 0, &txn_);
    }
    if (rc != MDB_SUCCESS) {
      txn_ = nullptr;
      return StatusFromLmdb(rc, LmdbDoing::kWrite);
    }
    owner_ = ThisThread();
    return RM_STATUS_SUCCESS;
  }

  Status Insert(const uint8_t* stored, size_t stored_length,
                const uint8_t* const* index_keys, RecordId* id) override;
  Status Commit(bool full_sync) override;
  void Abort() override;

  MDB_txn* txn() const { return txn_; }

 private:
  // LMDB has let go of its writer lock: now the gate opens.
  void End() {
    txn_ = nullptr;
    file_->gate_.Release();
  }
  bool OwnedHere() const { return owner_ == ThisThread(); }

  LmdbFile* file_;
  MDB_txn* txn_ = nullptr;
  ThreadIdentity owner_ = 0;
  RecordId next_id_ = 0;
};

class LmdbCursor final : public Cursor {
 public:
  explicit LmdbCursor(LmdbFile* file) : file_(file) {}
  ~LmdbCursor() override {
    Release();
    for (MDB_cursor*& c : read_cursors_)
      if (c) mdb_cursor_close(c);
  }

  Status Seek(Transaction* txn, unsigned index, recmgr::Seek how,
              const uint8_t* key, RecordId id, Found* out) override;
  Status SeekRecord(Transaction* txn, RecordId from, Found* out) override;
  void Release() override;

 private:
  static constexpr unsigned kRecordsSlot = kMaxKeys;

  Status BeginRead(Transaction* txn, MDB_txn** out);
  Status CursorFor(MDB_txn* txn, unsigned slot, MDB_cursor** out);
  Status FillRecord(MDB_txn* txn, RecordId id, Found* out);
  void CloseWriteCursors() {
    for (MDB_cursor*& c : write_cursors_)
      if (c) {
        mdb_cursor_close(c);
        c = nullptr;
      }
    write_txn_ = nullptr;
  }

  LmdbFile* file_;
  MDB_txn* read_txn_ = nullptr;  // borrowed from the file's pool for a read
  uint32_t renewed_ = 0;  // read cursors renewed for the current read
  std::shared_lock<std::shared_mutex> hold_;
  MDB_cursor* read_cursors_[kMaxKeys + 1] = {};
  MDB_txn* write_txn_ = nullptr;  // a client transaction read through
  MDB_cursor* write_cursors_[kMaxKeys + 1] = {};
  uint8_t key_[kMaxKeyLength];
};

// --- Registry -------------------------------------------------------------

std::shared_ptr<StorageFile> Registry::Share(LmdbFile* f) {
  ++f->refs_;
  return std::shared_ptr<StorageFile>(
      f, [](StorageFile* p) { Get().Release(static_cast<LmdbFile*>(p)); });
}

void Registry::Release(LmdbFile* f) {
  std::lock_guard<std::mutex> g(mu);
  if (--f->refs_ > 0) return;
  auto it = files.find(f->key_);
  if (it != files.end() && it->second == f) files.erase(it);
  delete f;
}

bool Registry::UsesLockFile(dev_t dev, ino_t ino) const {
  for (const auto& entry : files)
    if (entry.second->lock_.dev == dev && entry.second->lock_.ino == ino)
      return true;
  return false;
}

// After fork the child must not use its parent's environments: it forgets
// them (without closing: that would drop the parent's file locks) and
// opens its own.  It does close its copies of the flock descriptors: they
// share the parent's locks, which would otherwise outlive the parent's
// close for as long as the child lives.  Never unlock them: that would
// release the parent's lock.
void ForgetParentFiles() {
  Registry& r = Registry::Get();
  r.mu.unlock();  // taken by this thread before the fork
  for (auto& entry : r.files) {
    LmdbFile* f = entry.second;
    if (f->lock_fd_ >= 0) ::close(f->lock_fd_);
    if (f->lock_.fd >= 0) ::close(f->lock_.fd);
    f->lock_fd_ = -1;
    f->lock_.fd = -1;
  }
  r.files.clear();
}

void LockRegistryForFork() { Registry::Get().mu.lock(); }
void UnlockRegistryAfterFork() { Registry::Get().mu.unlock(); }

// Registers the fork handlers once, before the first file is opened.
void GuardAgainstFork() {
  static const int registered = pthread_atfork(
      LockRegistryForFork, UnlockRegistryAfterFork, ForgetParentFiles);
  (void)registered;
}

// --- LmdbFile -------------------------------------------------------------

Status LmdbFile::ResizeMap(size_t at_least) {
  std::lock_guard<ShardedSharedMutex> g(map_lock_);
  MDB_envinfo info;
  mdb_env_info(env_, &info);
  size_t size = at_least > info.me_mapsize ? at_least : 0;
  return StatusFromLmdb(mdb_env_set_mapsize(env_, size), LmdbDoing::kWrite);
}

Status LmdbFile::GrowIfNeeded() {
  MDB_envinfo info;
  MDB_stat st;
  int fd = -1;
  mdb_env_info(env_, &info);
  mdb_env_stat(env_, &st);
  mdb_env_get_fd(env_, &fd);
  const uint64_t used = (uint64_t(info.me_last_pgno) + 1) * st.ms_psize;
  const size_t want = MapSizeFor(used, fd);
  if (want <= info.me_mapsize) return RM_STATUS_SUCCESS;
  // Best effort: a map that could not grow still has room for most
  // transactions, and MDB_MAP_FULL is reported for what it is.
  ResizeMap(want);
  return RM_STATUS_SUCCESS;
}

Status LmdbFile::Begin(std::unique_ptr<Transaction>* out) {
  if (!writable_) return RM_STATUS_ACCESS_DENIED;
  Status s = gate_.Acquire(Clock::now() + kLockWait);
  if (s != RM_STATUS_SUCCESS) return s;
  // Readers without the lock table cannot tell a writer which pages they
  // still read: while any reads the file, nothing is written in place.
  if (LocklessReadersPresent(lock_fd_)) {
    gate_.Release();
    return RM_STATUS_FILE_IN_USE;
  }
  auto txn = std::make_unique<LmdbTransaction>(this);
  GrowIfNeeded();
  s = txn->Start();
  if (s != RM_STATUS_SUCCESS) {
    gate_.Release();
    return s;
  }
  *out = std::move(txn);
  return RM_STATUS_SUCCESS;
}

void LmdbFile::NoteCommitted() {
  MDB_envinfo info;
  int fd = -1;
  FileVersion v;
  mdb_env_info(env_, &info);
  if (mdb_env_get_fd(env_, &fd) != MDB_SUCCESS ||
      !VersionOf(fd, info.me_last_txnid, &v))
    return;
  std::lock_guard<std::mutex> g(note_mu_);
  last_commit_ = v;
  last_commit_noted_ = false;
  const Clock::time_point now = Clock::now();
  if (now - last_note_ < std::chrono::seconds(1)) return;
  last_note_ = now;
  NoteWalked(v);
  last_commit_noted_ = true;
}

void LmdbFile::NoteLastCommit() {
  std::lock_guard<std::mutex> g(note_mu_);
  if (last_commit_noted_) return;
  MDB_envinfo info;
  int fd = -1;
  FileVersion now;
  mdb_env_info(env_, &info);
  if (mdb_env_get_fd(env_, &fd) == MDB_SUCCESS &&
      VersionOf(fd, info.me_last_txnid, &now) &&
      std::memcmp(&now, &last_commit_, sizeof now) == 0)
    NoteWalkedSoon(now);
}

Status LmdbFile::NewCursor(std::unique_ptr<Cursor>* out) {
  *out = std::make_unique<LmdbCursor>(this);
  return RM_STATUS_SUCCESS;
}

Status LmdbFile::CountFreePages(MDB_txn* txn, uint64_t* pages) {
  // The free list (database 0) maps transaction ids to page lists, each
  // list starting with its length, as LMDB's own mdb_stat reads it.
  MDB_cursor* c;
  int rc = mdb_cursor_open(txn, 0, &c);
  if (rc != MDB_SUCCESS) return StatusFromLmdb(rc, LmdbDoing::kRead);
  MDB_val k, v;
  uint64_t n = 0;
  while ((rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) == MDB_SUCCESS)
    if (v.mv_size >= sizeof(size_t)) n += *static_cast<const size_t*>(v.mv_data);
  mdb_cursor_close(c);
  *pages = n;
  return rc == MDB_NOTFOUND ? Status(RM_STATUS_SUCCESS)
                            : StatusFromLmdb(rc, LmdbDoing::kRead);
}

Status LmdbFile::Stat(FileStats* out) {
  std::shared_lock<std::shared_mutex> g(map_lock_.reader());
  MDB_txn* txn;
  int rc = readers_.Take(&txn);
  if (rc != MDB_SUCCESS) return StatusFromLmdb(rc, LmdbDoing::kRead);
  MDB_stat st;
  rc = mdb_stat(txn, records_, &st);
  Status s = StatusFromLmdb(rc, LmdbDoing::kRead);
  if (s == RM_STATUS_SUCCESS) {
    out->records = st.ms_entries;
    s = CountFreePages(txn, &out->free_pages);
  }
  readers_.Give(txn);
  return s;
}

Status LmdbFile::StorageInfo(RecmgrStorageInfo* out) {
  FileStats stats;
  Status s = Stat(&stats);
  if (s != RM_STATUS_SUCCESS) return s;
  MDB_envinfo info;
  MDB_stat st;
  mdb_env_info(env_, &info);
  mdb_env_stat(env_, &st);
  int fd = -1;
  struct stat fs;
  out->file_bytes = 0;
  if (mdb_env_get_fd(env_, &fd) == MDB_SUCCESS && fstat(fd, &fs) == 0)
    out->file_bytes = uint64_t(fs.st_size);
  out->map_bytes = info.me_mapsize;
  out->page_size = st.ms_psize;
  out->used_pages = uint64_t(info.me_last_pgno) + 1;
  out->free_pages = stats.free_pages;
  out->records = stats.records;
  out->readers = info.me_numreaders;
  out->max_readers = info.me_maxreaders;
  out->full_sync = env_full_sync_ ? 1 : 0;
  return RM_STATUS_SUCCESS;
}

// --- LmdbTransaction ------------------------------------------------------

Status LmdbTransaction::Insert(const uint8_t* stored, size_t stored_length,
                               const uint8_t* const* index_keys,
                               RecordId* id) {
  if (txn_ == nullptr) return RM_STATUS_IO_ERROR;
  if (!OwnedHere()) return RM_STATUS_FILE_IN_USE;
  const FileSpec& spec = file_->spec_;
  const size_t nkeys = spec.keys.size();
  // Refuse duplicates before writing anything, so a refusal stores nothing.
  for (size_t k = 0; k < nkeys; ++k) {
    if (spec.keys[k].duplicates) continue;
    MDB_val kv{TrimmedLength(index_keys[k], spec.keys[k].length),
               const_cast<uint8_t*>(index_keys[k])};
    MDB_val dv;
    int rc = mdb_get(txn_, file_->index_[k], &kv, &dv);
    if (rc == MDB_SUCCESS) return RM_STATUS_DUPLICATE_KEY;
    if (rc != MDB_NOTFOUND) return StatusFromLmdb(rc, LmdbDoing::kWrite);
  }
  if (next_id_ == 0) {
    MDB_cursor* c;
    int rc = mdb_cursor_open(txn_, file_->records_, &c);
    if (rc != MDB_SUCCESS) return StatusFromLmdb(rc, LmdbDoing::kWrite);
    MDB_val k, v;
    rc = mdb_cursor_get(c, &k, &v, MDB_LAST);
    mdb_cursor_close(c);
    if (rc == MDB_SUCCESS && k.mv_size == 8)
      next_id_ = GetId(k.mv_data) + 1;
    else if (rc == MDB_NOTFOUND)
      next_id_ = 1;
    else
      return rc == MDB_SUCCESS ? Status(RM_STATUS_IO_ERROR)
                               : StatusFromLmdb(rc, LmdbDoing::kWrite);
  }
  uint8_t idb[8];
  PutId(next_id_, idb);
  MDB_val idv{8, idb};
  MDB_val rv{stored_length, const_cast<uint8_t*>(stored)};
  int rc = mdb_put(txn_, file_->records_, &idv, &rv, MDB_APPEND);
  for (size_t k = 0; rc == MDB_SUCCESS && k < nkeys; ++k) {
    MDB_val kv{TrimmedLength(index_keys[k], spec.keys[k].length),
               const_cast<uint8_t*>(index_keys[k])};
    MDB_val dv{8, idb};
    rc = mdb_put(txn_, file_->index_[k], &kv, &dv, 0);
  }
  // A failed put leaves LMDB's transaction unusable; the caller aborts it.
  if (rc != MDB_SUCCESS) return StatusFromLmdb(rc, LmdbDoing::kWrite);
  *id = next_id_++;
  return RM_STATUS_SUCCESS;
}

Status LmdbTransaction::Commit(bool full_sync) {
  if (txn_ == nullptr) return RM_STATUS_IO_ERROR;
  if (!OwnedHere()) return RM_STATUS_FILE_IN_USE;
  int rc = mdb_txn_commit(txn_);
  // Still the only writer: the version now on disk is recmgr's own work.
  if (rc == MDB_SUCCESS) file_->NoteCommitted();
  End();
  if (rc == MDB_SUCCESS && full_sync && !file_->env_full_sync_)
    rc = mdb_env_sync(file_->env_, 1);
  return StatusFromLmdb(RefineWriteError(rc, file_->env_), LmdbDoing::kWrite);
}

void LmdbTransaction::Abort() {
  if (txn_ == nullptr) return;
  mdb_txn_abort(txn_);
  End();
}

// --- LmdbCursor -----------------------------------------------------------

Status LmdbCursor::BeginRead(Transaction* txn, MDB_txn** out) {
  if (txn != nullptr) {
    MDB_txn* w = static_cast<LmdbTransaction*>(txn)->txn();
    if (w == nullptr) return RM_STATUS_IO_ERROR;
    if (w != write_txn_) {
      CloseWriteCursors();
      write_txn_ = w;
    }
    *out = w;
    return RM_STATUS_SUCCESS;
  }
  if (read_txn_ == nullptr) {
    for (int attempt = 0;; ++attempt) {
      hold_ = std::shared_lock<std::shared_mutex>(file_->map_lock_.reader());
      int rc = file_->readers_.Take(&read_txn_);
      if (rc == MDB_SUCCESS) break;
      read_txn_ = nullptr;
      hold_.unlock();
      if (rc != MDB_MAP_RESIZED || attempt > 0)
        return StatusFromLmdb(rc, LmdbDoing::kRead);
      Status s = file_->ResizeMap(0);
      if (s != RM_STATUS_SUCCESS) return s;
    }
    renewed_ = 0;
  }
  *out = read_txn_;
  return RM_STATUS_SUCCESS;
}

Status LmdbCursor::CursorFor(MDB_txn* txn, unsigned slot, MDB_cursor** out) {
  MDB_dbi dbi = slot == kRecordsSlot ? file_->records_ : file_->index_[slot];
  int rc = MDB_SUCCESS;
  if (txn == write_txn_) {
    if (!write_cursors_[slot])
      rc = mdb_cursor_open(txn, dbi, &write_cursors_[slot]);
    *out = write_cursors_[slot];
  } else {
    MDB_cursor*& c = read_cursors_[slot];
    if (!c)
      rc = mdb_cursor_open(txn, dbi, &c);
    else if (!(renewed_ & (1u << slot)))
      rc = mdb_cursor_renew(txn, c);
    if (rc == MDB_SUCCESS) renewed_ |= 1u << slot;
    *out = c;
  }
  return StatusFromLmdb(rc, LmdbDoing::kRead);
}

Status LmdbCursor::FillRecord(MDB_txn* txn, RecordId id, Found* out) {
  uint8_t idb[8];
  PutId(id, idb);
  MDB_val k{8, idb}, v;
  int rc = mdb_get(txn, file_->records_, &k, &v);
  // An index entry without its record: the file is damaged.
  if (rc == MDB_NOTFOUND) return RM_STATUS_IO_ERROR;
  if (rc != MDB_SUCCESS) return StatusFromLmdb(rc, LmdbDoing::kRead);
  out->id = id;
  out->record = static_cast<const uint8_t*>(v.mv_data);
  out->record_length = v.mv_size;
  return RM_STATUS_SUCCESS;
}

Status LmdbCursor::Seek(Transaction* txn, unsigned index, recmgr::Seek how,
                        const uint8_t* key, RecordId id, Found* out) {
  const FileSpec& spec = file_->spec_;
  if (index >= spec.keys.size()) return RM_STATUS_INVALID_KEY_NUMBER;
  const size_t length = spec.keys[index].length;
  MDB_txn* t;
  Status s = BeginRead(txn, &t);
  if (s != RM_STATUS_SUCCESS) return s;
  MDB_cursor* c;
  s = CursorFor(t, index, &c);
  if (s != RM_STATUS_SUCCESS) return s;

  const size_t trimmed = TrimmedLength(key, length);
  MDB_val k{trimmed, const_cast<uint8_t*>(key)};
  MDB_val v;
  int rc;
  switch (how) {
    case recmgr::Seek::kEqual:
      rc = mdb_cursor_get(c, &k, &v, MDB_SET_KEY);
      if (rc == MDB_NOTFOUND) return RM_STATUS_KEY_NOT_FOUND;
      break;
    case recmgr::Seek::kGreaterOrEqual:
      rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
      break;
    case recmgr::Seek::kAfter: {
      // Usually one move: the same key, the first later id.
      uint8_t idb[8];
      PutId(id + 1, idb);
      v = MDB_val{8, idb};
      rc = id == UINT64_MAX ? MDB_NOTFOUND
                            : mdb_cursor_get(c, &k, &v, MDB_GET_BOTH_RANGE);
      if (rc == MDB_NOTFOUND) {
        k = MDB_val{trimmed, const_cast<uint8_t*>(key)};
        rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
        if (rc == MDB_SUCCESS && k.mv_size == trimmed &&
            std::memcmp(k.mv_data, key, k.mv_size) == 0)
          rc = mdb_cursor_get(c, &k, &v, MDB_NEXT_NODUP);
      }
      break;
    }
    default:
      return RM_STATUS_INVALID_OPERATION;
  }
  if (rc == MDB_NOTFOUND) return RM_STATUS_END_OF_FILE;
  if (rc != MDB_SUCCESS) return StatusFromLmdb(rc, LmdbDoing::kRead);
  if (k.mv_size > length || v.mv_size != 8) return RM_STATUS_IO_ERROR;
  std::memcpy(key_, k.mv_data, k.mv_size);
  std::memset(key_ + k.mv_size, 0, length - k.mv_size);
  out->key = key_;
  return FillRecord(t, GetId(v.mv_data), out);
}

Status LmdbCursor::SeekRecord(Transaction* txn, RecordId from, Found* out) {
  MDB_txn* t;
  Status s = BeginRead(txn, &t);
  if (s != RM_STATUS_SUCCESS) return s;
  MDB_cursor* c;
  s = CursorFor(t, kRecordsSlot, &c);
  if (s != RM_STATUS_SUCCESS) return s;
  uint8_t idb[8];
  PutId(from, idb);
  MDB_val k{8, idb}, v;
  int rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
  if (rc == MDB_NOTFOUND) return RM_STATUS_END_OF_FILE;
  if (rc != MDB_SUCCESS) return StatusFromLmdb(rc, LmdbDoing::kRead);
  if (k.mv_size != 8) return RM_STATUS_IO_ERROR;
  out->id = GetId(k.mv_data);
  out->key = nullptr;
  out->record = static_cast<const uint8_t*>(v.mv_data);
  out->record_length = v.mv_size;
  return RM_STATUS_SUCCESS;
}

void LmdbCursor::Release() {
  CloseWriteCursors();
  if (read_txn_ != nullptr) {
    file_->readers_.Give(read_txn_);
    read_txn_ = nullptr;
    hold_.unlock();
  }
}

// --- The backend ----------------------------------------------------------

class LmdbBackendImpl final : public Backend {
 public:
  Status Open(const char* name, const OpenOptions& options,
              std::shared_ptr<StorageFile>* out) override;
  Status Create(const char* name, const FileSpec& spec, bool replace) override;

 private:
  static Status OpenEnv(const char* name, const struct stat& st, int data_fd,
                        bool exclusive, Clock::time_point deadline,
                        LmdbFile** out, bool* replaced);
  static Status Build(const std::string& temp, const FileSpec& spec);
  static Status Publish(Registry& r, std::unique_lock<std::mutex>& held,
                        const std::string& temp, const char* name,
                        bool replace);
};

Status ReadSpecAndOpenDbs(MDB_env* env, FileSpec* spec, MDB_dbi* records,
                          MDB_dbi* index) {
  MDB_txn* txn;
  int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  if (rc != MDB_SUCCESS) return StatusFromLmdb(rc, LmdbDoing::kOpen);
  Status s = RM_STATUS_NOT_A_RECORD_MANAGER_FILE;
  MDB_dbi spec_db;
  MDB_val k{sizeof kSpecKey - 1, const_cast<char*>(kSpecKey)}, v;
  if (mdb_dbi_open(txn, kSpecDb, 0, &spec_db) == MDB_SUCCESS &&
      mdb_get(txn, spec_db, &k, &v) == MDB_SUCCESS &&
      FileSpec::Parse(static_cast<const uint8_t*>(v.mv_data), v.mv_size,
                      spec) == RM_STATUS_SUCCESS &&
      spec->image.size() == v.mv_size &&
      mdb_dbi_open(txn, kRecordsDb, 0, records) == MDB_SUCCESS) {
    s = RM_STATUS_SUCCESS;
    for (size_t i = 0; i < spec->keys.size() && s == RM_STATUS_SUCCESS; ++i) {
      unsigned flags = 0;
      if (mdb_dbi_open(txn, IndexDbName(unsigned(i)).c_str(), kIndexFlags,
                       &index[i]) != MDB_SUCCESS ||
          mdb_dbi_flags(txn, index[i], &flags) != MDB_SUCCESS ||
          (flags & kIndexFlags) != kIndexFlags)
        s = RM_STATUS_NOT_A_RECORD_MANAGER_FILE;
    }
  }
  // Commit, not abort: the database handles opened here stay valid.
  if (s == RM_STATUS_SUCCESS)
    s = StatusFromLmdb(mdb_txn_commit(txn), LmdbDoing::kOpen);
  else
    mdb_txn_abort(txn);
  return s;
}

Status LmdbBackendImpl::OpenEnv(const char* name, const struct stat& st,
                                int data_fd, bool exclusive,
                                Clock::time_point deadline, LmdbFile** out,
                                bool* replaced) {
  *replaced = false;
  Status s = CheckLooksLikeLmdb(data_fd);
  if (s != RM_STATUS_SUCCESS) return s;
  Registry& r = Registry::Get();  // the caller holds its lock
  LockFile lock;
  const UsedHere used_here = [&r](dev_t dev, ino_t ino) {
    return r.UsesLockFile(dev, ino);
  };
  s = PrepareLockFile(name, exclusive, used_here, &lock);
  // A user who may read the file but not write its lock file (or make
  // one) reads it without the lock table (lmdb_lock_file.h).
  const bool lockless = s == RM_STATUS_ACCESS_DENIED;
  if (lockless) s = BecomeLocklessReader(name, data_fd, used_here, deadline);
  if (s != RM_STATUS_SUCCESS) return s;
  const bool writable = !lockless && ::access(name, W_OK) == 0;
  const bool full_sync = FullSyncFromEnvironment();
  MDB_env* env;
  int rc = mdb_env_create(&env);
  if (rc != MDB_SUCCESS) {
    if (lock.fd >= 0) ::close(lock.fd);
    return StatusFromLmdb(rc, LmdbDoing::kOpen);
  }
  // Closes what is open so far; the lock file's descriptor after LMDB.
  auto fail = [&](Status status) {
    mdb_env_close(env);
    if (lock.fd >= 0) ::close(lock.fd);
    return status;
  };
  mdb_env_set_maxdbs(env, kMaxKeys + 2);
  mdb_env_set_maxreaders(env, kMaxReaders);
  mdb_env_set_mapsize(env, MapSizeFor(uint64_t(st.st_size), data_fd));
  unsigned flags = MDB_NOSUBDIR | MDB_NOTLS;
  if (!writable) flags |= MDB_RDONLY;
  if (lockless) flags |= MDB_NOLOCK;
  if (!full_sync) flags |= MDB_NOMETASYNC;
  rc = mdb_env_open(env, name, flags, 0666);
  if (rc != MDB_SUCCESS) return fail(StatusFromLmdb(rc, LmdbDoing::kOpen));
  // LMDB opened the lock file by name: it must be the one prepared.
  if (!lockless && !LockFileStillAt(name, lock))
    return fail(RM_STATUS_FILE_IN_USE);
  if (exclusive) {
    s = ShareFlock(name, data_fd, deadline, replaced);
    if (s != RM_STATUS_SUCCESS || *replaced) return fail(s);
  }
  // LMDB trusts the file to hold every page its meta page counts; a
  // truncated file would fault on the first read past its end.
  MDB_envinfo info;
  MDB_stat est;
  int fd = -1;
  struct stat now;
  mdb_env_info(env, &info);
  mdb_env_stat(env, &est);
  if (mdb_env_get_fd(env, &fd) != MDB_SUCCESS || fstat(fd, &now) != 0 ||
      (uint64_t(info.me_last_pgno) + 1) * est.ms_psize > uint64_t(now.st_size))
    return fail(RM_STATUS_NOT_A_RECORD_MANAGER_FILE);
  int dead = 0;
  if (!lockless) mdb_reader_check(env, &dead);  // killed readers pin pages
  // Before any read: LMDB trusts the bytes inside its pages.  A version
  // this user has seen walked, or written by recmgr, is not walked again.
  FileBirth birth;
  const bool born_known = BirthOf(fd, &birth);
  if (!born_known || r.walked.count(birth) == 0) {
    FileVersion version;
    const bool versioned = VersionOf(fd, info.me_last_txnid, &version);
    if (!versioned || !WasWalked(version)) {
      s = CheckLmdbPages(env);
      if (s != RM_STATUS_SUCCESS) return fail(s);
      if (versioned) NoteWalked(version);
    }
    if (born_known) r.walked.insert(birth);
  }
  FileSpec spec;
  MDB_dbi records;
  MDB_dbi index[kMaxKeys];
  s = ReadSpecAndOpenDbs(env, &spec, &records, index);
  if (s != RM_STATUS_SUCCESS) return fail(s);
  auto* f = new LmdbFile(env, FileKey{st.st_dev, st.st_ino}, std::move(spec),
                         writable, full_sync, lock);
  f->records_ = records;
  std::memcpy(f->index_, index, sizeof index);
  *out = f;
  return RM_STATUS_SUCCESS;
}

Status LmdbBackendImpl::Open(const char* name, const OpenOptions& /*options*/,
                             std::shared_ptr<StorageFile>* out) {
  GuardAgainstFork();
  Registry& r = Registry::Get();
  std::unique_lock<std::mutex> g(r.mu);
  const Clock::time_point deadline = Clock::now() + kLockWait;
  for (;;) {
    struct stat st;
    if (::stat(name, &st) != 0) return StatusFromLmdb(errno, LmdbDoing::kOpen);
    if (!S_ISREG(st.st_mode)) return RM_STATUS_NOT_A_RECORD_MANAGER_FILE;
    // Open here already: this process's flock keeps the file in place.
    auto it = r.files.find(FileKey{st.st_dev, st.st_ino});
    if (it != r.files.end()) {
      *out = r.Share(it->second);
      return RM_STATUS_SUCCESS;
    }
    int data_fd = -1;
    bool exclusive = false;
    Status s = OpenLocked(name, g, deadline, &data_fd, &st, &exclusive);
    if (s != RM_STATUS_SUCCESS) return s;
    // Another thread may have opened it while the lock was let go.
    it = r.files.find(FileKey{st.st_dev, st.st_ino});
    if (it != r.files.end() || !S_ISREG(st.st_mode)) {
      ::close(data_fd);
      if (it == r.files.end()) return RM_STATUS_NOT_A_RECORD_MANAGER_FILE;
      *out = r.Share(it->second);
      return RM_STATUS_SUCCESS;
    }
    LmdbFile* f = nullptr;
    bool replaced = false;
    s = OpenEnv(name, st, data_fd, exclusive, deadline, &f, &replaced);
    if (s != RM_STATUS_SUCCESS || replaced) {
      ::close(data_fd);
      if (replaced && Clock::now() < deadline) continue;
      return replaced ? Status(RM_STATUS_FILE_IN_USE) : s;
    }
    f->lock_fd_ = data_fd;
    r.files[f->key_] = f;
    *out = r.Share(f);
    return RM_STATUS_SUCCESS;
  }
}

// Leftovers of creations whose process has ended: "<base>.creating.<pid>.
// <n>" and its "-lock".  A creator holds its temporary file's flock from
// the moment it is made, so a leftover is one whose process is gone and
// whose flock is free.  Other users' leftovers are left alone.
void RemoveLeftovers(const std::string& path) {
  const std::string dir = DirectoryOf(path);
  const size_t slash = path.find_last_of('/');
  const std::string prefix =
      (slash == std::string::npos ? path : path.substr(slash + 1)) +
      ".creating.";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d))
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
      names.push_back(e->d_name);
  ::closedir(d);
  const uid_t me = ::geteuid();
  for (const std::string& entry : names) {
    const char* p = entry.c_str() + prefix.size();
    char* end;
    const long pid = std::strtol(p, &end, 10);
    if (end == p || *end != '.' || pid <= 0) continue;
    const char* n = end + 1;
    std::strtoul(n, &end, 10);
    if (end == n || (*end != '\0' && std::strcmp(end, "-lock") != 0)) continue;
    if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    const std::string full = dir + "/" + entry;
    const std::string data =
        *end == '\0' ? full : full.substr(0, full.size() - 5);
    int fd = ::open(data.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      struct stat st;
      const bool free_and_mine = TryFlock(fd, LOCK_EX) == 0 &&
                                 ::fstat(fd, &st) == 0 && st.st_uid == me;
      ::close(fd);
      if (!free_and_mine) continue;
    } else if (errno != ENOENT) {
      continue;
    }
    struct stat st;
    if (::lstat(full.c_str(), &st) == 0 && st.st_uid == me)
      ::unlink(full.c_str());
  }
}

// Makes the new file's contents under its temporary name (an empty file
// of ours, already made), with a lock file made here, both with their
// blocks allocated so that a full disk is a status.
Status LmdbBackendImpl::Build(const std::string& temp, const FileSpec& spec) {
  int lock_fd = CreateExclusive(LockFileName(temp));
  if (lock_fd < 0) return StatusFromLmdb(errno, LmdbDoing::kCreate);
  int err = AllocateLockFile(lock_fd);
  if (err != 0) {
    ::close(lock_fd);
    return StatusFromLmdb(err, LmdbDoing::kCreate);
  }
  MDB_env* env;
  int rc = mdb_env_create(&env);
  if (rc != MDB_SUCCESS) {
    ::close(lock_fd);
    return StatusFromLmdb(rc, LmdbDoing::kCreate);
  }
  mdb_env_set_maxdbs(env, kMaxKeys + 2);
  mdb_env_set_maxreaders(env, kMaxReaders);
  mdb_env_set_mapsize(env, kCreateMapSize);
  rc = mdb_env_open(env, temp.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0666);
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
      rc = mdb_dbi_open(txn, IndexDbName(unsigned(i)).c_str(),
                        MDB_CREATE | kIndexFlags, &dbi);
    if (rc == MDB_SUCCESS)
      rc = mdb_txn_commit(txn);
    else
      mdb_txn_abort(txn);
  }
  if (rc == MDB_SUCCESS) rc = mdb_env_sync(env, 1);
  mdb_env_close(env);
  ::close(lock_fd);  // after LMDB: the descriptor carried its record locks
  return StatusFromLmdb(rc, LmdbDoing::kCreate);
}

// Builds the new file completely under a temporary name beside the old
// one, flushes it, and only then renames it over the old one: a failure
// at any step leaves the old file as it was.  The registry's lock is
// taken only to publish, and never while the file system is waited on.
Status LmdbBackendImpl::Create(const char* name, const FileSpec& spec,
                               bool replace) {
  GuardAgainstFork();
  Registry& r = Registry::Get();
  struct stat st;
  // Refusals that need no new file come first; Publish checks again.
  if (::lstat(name, &st) == 0) {
    if (!replace) return RM_STATUS_FILE_EXISTS;
    // A symlink is replaced like a file, but one that leads nowhere or to
    // something other than a file is a mistake to report at once.
    if (S_ISLNK(st.st_mode) && ::stat(name, &st) != 0)
      return RM_STATUS_CREATE_IO_ERROR;
    if (!S_ISREG(st.st_mode)) return RM_STATUS_CREATE_IO_ERROR;
    std::lock_guard<std::mutex> g(r.mu);
    if (r.files.count(FileKey{st.st_dev, st.st_ino}))
      return RM_STATUS_FILE_IN_USE;
  } else if (errno != ENOENT) {
    return StatusFromLmdb(errno, LmdbDoing::kCreate);
  }

  const std::string path(name);
  RemoveLeftovers(path);
  const std::string temp = path + ".creating." + std::to_string(getpid()) +
                           "." + std::to_string(++r.create_counter);
  const std::string temp_lock = LockFileName(temp);
  // Ours from the first moment: a name planted here (a symlink, another
  // user's file) makes the creation fail and changes nothing.
  int temp_fd = CreateExclusive(temp);
  if (temp_fd < 0) return StatusFromLmdb(errno, LmdbDoing::kCreate);
  TryFlock(temp_fd, LOCK_EX);  // tells a cleaner that its creator lives
  Status s = Build(temp, spec);
  ::unlink(temp_lock.c_str());
  if (s == RM_STATUS_SUCCESS) {
    std::unique_lock<std::mutex> g(r.mu);
    s = Publish(r, g, temp, name, replace);
  }
  ::close(temp_fd);
  if (s != RM_STATUS_SUCCESS) {
    ::unlink(temp.c_str());
    return s;
  }
  SyncDirectory(DirectoryOf(path));
  return RM_STATUS_SUCCESS;
}

// Puts the built file temp at name.  An old file there is held exclusively
// (so no other process has it open) and checked to be still at the name;
// the new one is held exclusively (by the creation) until the old lock file is
// gone, so an opener cannot pick up that lock file for it.  Returns with
// the registry locked; unlocks it only between attempts.
Status LmdbBackendImpl::Publish(Registry& r, std::unique_lock<std::mutex>& held,
                                const std::string& temp, const char* name,
                                bool replace) {
  const std::string lock_file = LockFileName(name);
  const Clock::time_point deadline = Clock::now() + kLockWait;
  for (;;) {
    int old = -1;
    struct stat st;
    if (::stat(name, &st) == 0) {
      if (!replace) return RM_STATUS_FILE_EXISTS;
      if (!S_ISREG(st.st_mode)) return RM_STATUS_CREATE_IO_ERROR;
      if (r.files.count(FileKey{st.st_dev, st.st_ino}))
        return RM_STATUS_FILE_IN_USE;
      old = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (old < 0 && errno != ENOENT)
        return StatusFromLmdb(errno, LmdbDoing::kCreate);
    } else if (errno != ENOENT) {
      return StatusFromLmdb(errno, LmdbDoing::kCreate);
    } else if (::lstat(name, &st) == 0) {
      // A symlink that leads nowhere.
      return RM_STATUS_CREATE_IO_ERROR;
    }
    int err = 0;
    bool moved = false;
    if (old >= 0) {
      err = TryFlock(old, LOCK_EX);
      struct stat locked, now;
      if (err == 0 && (::fstat(old, &locked) != 0 || ::stat(name, &now) != 0))
        err = errno;
      moved = err == 0 && !SameFile(locked, now);
      if (err == ENOENT) {  // removed meanwhile
        moved = true;
        err = 0;
      }
    }
    if (err == 0 && !moved) {
      // The old lock table describes the old file, and nobody uses it now:
      // remove it before the new file appears, so that the new file's
      // first opener makes its own.
      if (old >= 0) ::unlink(lock_file.c_str());
      if (old >= 0) {
        if (::rename(temp.c_str(), name) != 0) err = errno;
      } else if (::link(temp.c_str(), name) == 0) {
        // link, unlike rename, refuses when another creation came first.
        ::unlink(temp.c_str());
      } else if (errno == EEXIST) {
        moved = true;
      } else if (::rename(temp.c_str(), name) != 0) {  // no hard links here
        err = errno;
      }
      // A lock file left by a file that was deleted belongs to nobody now
      // that this process holds the new file exclusively.
      if (err == 0 && !moved && old < 0) ::unlink(lock_file.c_str());
      if (old >= 0) ::close(old);
      if (err != 0) return StatusFromLmdb(err, LmdbDoing::kCreate);
      if (!moved) return RM_STATUS_SUCCESS;
    } else if (old >= 0) {
      ::close(old);
    }
    if (err != 0 && err != EWOULDBLOCK)
      return StatusFromLmdb(err, LmdbDoing::kCreate);
    if (Clock::now() >= deadline) return RM_STATUS_FILE_IN_USE;
    // Let this process's other calls go on while another process has the
    // file open (or another creation won the race for the name).
    held.unlock();
    SleepBeforeRetry();
    held.lock();
  }
}

}  // namespace

Backend& LmdbBackend() {
  static LmdbBackendImpl* backend = new LmdbBackendImpl;
  return *backend;
}

bool FullSyncFromEnvironment() {
  const char* v = std::getenv("RECMGR_SYNC");
  return v != nullptr && std::strcmp(v, "full") == 0;
}

}  // namespace recmgr
