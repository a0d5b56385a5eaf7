// file.cc - an open file: the map, the writer's begin, statistics.
#include "lmdb/file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "failure.h"
#include "lmdb/cursor.h"
#include "lmdb/environment.h"
#include "lmdb/kept_reads.h"
#include "lmdb/status.h"
#include "lmdb/transaction.h"
#include "platform/errors.h"
#include "platform/maps.h"
#include "recmgr.h"

namespace recmgr {

Status LmdbFile::ResizeMap(size_t at_least) {
  std::lock_guard<ShardedSharedMutex> g(map_lock_);
  if (Status lost = MapLost(); lost != RM_STATUS_SUCCESS) return lost;
  // No call that took the map lock is in flight now; the transactions
  // kept between calls would read the old map through their cursors: the
  // calls using one are waited for, and every one is ended.
  KeptReads::Get().EndAll(this, true);
  MDB_envinfo info;
  MDB_stat st;
  platform::FileHandle fd = platform::kNoFile;
  mdb_env_info(env_, &info);
  mdb_env_stat(env_, &st);
  mdb_env_get_fd(env_, &fd);
  const size_t held = info.me_mapsize;
  const uint64_t used = (uint64_t(info.me_last_pgno) + 1) * st.ms_psize;
  const size_t least = used > held ? size_t(used) : held;
  // Another process's commit outgrew this map (at_least 0): the size this
  // process would choose for the data now.
  size_t size = at_least > held ? at_least : MapSizeFor(used, fd);
  if (size <= least) return RM_STATUS_SUCCESS;
  // LMDB lets go of the old map before it makes the new one, and a failed
  // mmap leaves it none: the next use of the environment would fault.  So
  // the address space is tried first, old map still held; where it is
  // refused, smaller ones, down to the size held now.
  while (size > held && !platform::AddressSpaceFor(size)) {
    if (size <= least) {
      NoteFailure("no address space is left for a map of the file's data");
      return RM_STATUS_NO_MAP_SPACE;
    }
    const size_t half = (size / 2 + (size_t(1) << 20) - 1) >> 20 << 20;
    size = half > least ? half : least;
  }
  // Only the map held fits: it stays, and the caller sees it did not grow.
  if (size <= held) return RM_STATUS_SUCCESS;
  // Where the map sizes the file (Windows), LMDB sets the file's end at the
  // new map's after it let go of the old map: set here first, a full disk
  // refuses the growth while the old map is still held.
  unsigned flags = 0;
  mdb_env_get_flags(env_, &flags);
  if (platform::MapSizesTheFile() && !(flags & MDB_RDONLY)) {
    const int err = platform::ExtendFile(fd, size);
    if (err != 0) {
      NoteFailure((std::string("the file cannot grow with its map: ") + std::strerror(err)).c_str());
      return err == ENOSPC ? Status(RM_STATUS_DISK_FULL) : StatusFromLmdb(err, LmdbDoing::kWrite);
    }
  }
  const int rc = mdb_env_set_mapsize(env_, size);
  // EINVAL: a write transaction is open, and LMDB kept its map.
  if (rc == MDB_SUCCESS || rc == EINVAL) return StatusFromLmdb(rc, LmdbDoing::kWrite);
  // The map was given up and the new one refused after all (another
  // thread took the space meanwhile, or Windows could not set the file's
  // end): this process cannot use the file until it closes it.
  const Status lost = platform::ErrnoFromSystem(rc) == ENOMEM
                          ? Status(RM_STATUS_NO_MAP_SPACE)
                          : StatusFromLmdb(rc, LmdbDoing::kWrite);
  map_lost_.store(lost);
  NoteMapLost();
  return lost;
}

Status LmdbFile::MapLost() {
  const Status lost = map_lost_.load();
  if (lost != RM_STATUS_SUCCESS) NoteMapLost();
  return lost;
}

void LmdbFile::NoteMapLost() {
  NoteFailure("the file's map could not be made again after it was given up to grow it "
              "(the process's address space, or the disk): close every handle on the file "
              "in this process and open it again; nothing written was lost");
}

Status LmdbFile::GrowIfNeeded() {
  if (Status lost = MapLost(); lost != RM_STATUS_SUCCESS) return lost;
  MDB_envinfo info;
  MDB_stat st;
  platform::FileHandle fd = platform::kNoFile;
  mdb_env_info(env_, &info);
  mdb_env_stat(env_, &st);
  mdb_env_get_fd(env_, &fd);
  const uint64_t used = (uint64_t(info.me_last_pgno) + 1) * st.ms_psize;
  // The disk's free space is asked at most once a second (writers are
  // serialised here by the gate): the map's slack covers what it can gain
  // meanwhile.
  const Clock::time_point now = Clock::now();
  if (used * 2 <= info.me_mapsize && now - last_space_check_ < std::chrono::seconds(1))
    return RM_STATUS_SUCCESS;
  last_space_check_ = now;
  const size_t want = MapSizeFor(used, fd);
  if (want <= info.me_mapsize) return RM_STATUS_SUCCESS;
  // Best effort: a map that could not grow still has room for most
  // transactions, and MDB_MAP_FULL is reported for what it is; but a map
  // lost on the way is not.
  ResizeMap(want);
  return MapLost();
}

Status LmdbFile::Begin(std::unique_ptr<Transaction>* out) {
  if (!writable_) return RM_STATUS_ACCESS_DENIED;
  if (lock_.fd == platform::kNoFile) {
    if (!refused_why_.empty()) NoteFailure(refused_why_.c_str());
    return refused_writes_;
  }
  const Clock::time_point deadline = Clock::now() + LockWait();
  Status s = gate_.Acquire(deadline);
  if (s != RM_STATUS_SUCCESS) return s;
  auto txn = std::make_unique<LmdbTransaction>(this, deadline);
  s = GrowIfNeeded();
  if (s == RM_STATUS_SUCCESS) s = txn->Start();
  if (s != RM_STATUS_SUCCESS) {
    gate_.Release();
    return s;
  }
  *out = std::move(txn);
  return RM_STATUS_SUCCESS;
}

void LmdbFile::NoteCommitted() {
  if (map_lost_.load() != RM_STATUS_SUCCESS) return;
  MDB_envinfo info;
  platform::FileHandle fd = platform::kNoFile;
  FileVersion v;
  mdb_env_info(env_, &info);
  // Every commit: the identity of the file this process holds open (and
  // that nobody can replace meanwhile) is known.
  if (mdb_env_get_fd(env_, &fd) != MDB_SUCCESS || !VersionOf(fd, info.me_last_txnid, &v, &identity_))
    return;
  MutexLock g(note_mu_);
  last_commit_ = v;
  last_commit_noted_ = false;
  const Clock::time_point now = Clock::now();
  if (now - last_note_ < std::chrono::seconds(1)) return;
  last_note_ = now;
  // Not noted while the clock has not passed the commit's change time: the
  // close notes it then.
  last_commit_noted_ = NoteWalked(v);
}

bool LmdbFile::HasCommitToNote() {
  MutexLock g(note_mu_);
  return !last_commit_noted_ && platform::ProcessId() == pid_;
}

void LmdbFile::NoteLastCommit() {
  MutexLock g(note_mu_);
  if (last_commit_noted_ || platform::ProcessId() != pid_) return;
  last_commit_noted_ = true;
  if (map_lost_.load() != RM_STATUS_SUCCESS) return;
  MDB_envinfo info;
  platform::FileHandle fd = platform::kNoFile;
  FileVersion now;
  mdb_env_info(env_, &info);
  if (mdb_env_get_fd(env_, &fd) == MDB_SUCCESS &&
      VersionOf(fd, info.me_last_txnid, &now, &identity_) &&
      now == last_commit_)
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
  return rc == MDB_NOTFOUND ? Status(RM_STATUS_SUCCESS) : StatusFromLmdb(rc, LmdbDoing::kRead);
}

Status LmdbFile::Stat(FileStats* out) {
  std::shared_lock<std::shared_mutex> g(map_lock_.reader());
  if (Status lost = MapLost(); lost != RM_STATUS_SUCCESS) return lost;
  Status s = mark_.Enter(Clock::now() + LockWait());
  if (s != RM_STATUS_SUCCESS) return s;
  s = StatMarked(out);
  mark_.Leave();
  return s;
}

// With the map lock and the mark held.
Status LmdbFile::StatMarked(FileStats* out) {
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

namespace {

// mdb_reader_list's lines: a heading, then per slot in use its pid, thread
// and snapshot (or "-" for a slot kept by a pooled transaction).
int CountSlot(const char* line, void* count) {
  unsigned long pid;
  char thread[32], txnid[32];
  if (std::sscanf(line, "%lu %31s %31s", &pid, thread, txnid) == 3) ++*static_cast<uint32_t*>(count);
  return 0;
}

uint32_t SlotsInUse(MDB_env* env) {
  uint32_t count = 0;
  mdb_reader_list(env, CountSlot, &count);
  return count;
}

}  // namespace

Status LmdbFile::Figures(StorageFigures* out) {
  FileStats stats;
  Status s = Stat(&stats);
  if (s != RM_STATUS_SUCCESS) return s;
  MDB_envinfo info;
  MDB_stat st;
  mdb_env_info(env_, &info);
  mdb_env_stat(env_, &st);
  platform::FileHandle fd = platform::kNoFile;
  uint64_t size = 0;
  if (mdb_env_get_fd(env_, &fd) == MDB_SUCCESS && platform::FileSize(fd, &size))
    out->stored_bytes = size;
  out->mapped_bytes = info.me_mapsize;
  out->unit_bytes = st.ms_psize;
  out->used_units = uint64_t(info.me_last_pgno) + 1;
  out->free_units = stats.free_pages;
  out->records = stats.records;
  // Slots in use now, by any process (LMDB's own figure is the highest
  // slot ever used), of the limit as recmgr sets it, whatever LMDB rounded
  // the table up to; a file read without the table shows none in use.
  out->readers = lock_.fd != platform::kNoFile ? SlotsInUse(env_) : 0;
  out->max_readers = kMaxReaders;
  out->full_sync = env_full_sync_;
  return RM_STATUS_SUCCESS;
}

}  // namespace recmgr
