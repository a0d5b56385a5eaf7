// environment.cc - map sizing and the checks made before LMDB is trusted.
#include "lmdb/environment.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "failure.h"
#include "lmdb/key_order.h"
#include "lmdb/layout.h"
#include "lmdb/status.h"
#include "platform/errors.h"
#include "recmgr.h"

namespace recmgr {
namespace {

// Address space only: LMDB's file grows with its data, not with the map.
constexpr size_t kInitialMapSize = sizeof(size_t) >= 8 ? size_t(64) << 30 : size_t(1) << 30;
constexpr size_t kMaxMapSize = sizeof(size_t) >= 8 ? size_t(1) << 46 : size_t(1) << 30;
constexpr size_t kMapGrain = sizeof(size_t) >= 8 ? size_t(1) << 30 : size_t(1) << 24;
constexpr size_t kMinMapSize = size_t(1) << 20;

// Where the map sizes the file: the room a new file's map and a grown
// map leave, in steps of a MiB.
constexpr size_t kFileMapGrain = size_t(1) << 20;
constexpr uint64_t kFileMapRoom = uint64_t(8) << 20;

// want, or the cap where it is less, but never less than the file of
// file_size bytes needs (it is still opened and read).
size_t Capped(size_t want, uint64_t file_size) {
  const size_t cap = MapCap();
  if (cap == 0 || want <= cap) return want;
  const size_t least = SmallestMapSize(file_size);
  return cap > least ? cap : least;
}

}  // namespace

size_t MapCap() {
  const char* v = std::getenv("RECMGR_MAP_SIZE");
  if (v == nullptr || *v == '\0') return 0;
  char* end;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (*end != '\0' || n < kMinMapSize) return kMinMapSize;
  if (n > kMaxMapSize) return kMaxMapSize;
  return size_t(n) / kFileMapGrain * kFileMapGrain;
}

std::string MapCapReached(size_t map) {
  return "the map cap RECMGR_MAP_SIZE=" + std::to_string(MapCap()) +
         " bytes is reached: the transaction needs more than the file's map of " +
         std::to_string(map) + " bytes; nothing of it was written (raise the cap, or insert in "
         "smaller transactions)";
}

void NoteMapFull(MDB_env* env) {
  MDB_envinfo info;
  mdb_env_info(env, &info);
  NoteFailure(MapCap() != 0
                  ? MapCapReached(info.me_mapsize).c_str()
                  : ("the transaction outgrew the file's map of " +
                     std::to_string(info.me_mapsize) +
                     " bytes; nothing of it was written: insert in smaller transactions")
                        .c_str());
}

size_t CreateMapSize() {
  return Capped(platform::MapSizesTheFile() ? kFileMapGrain : size_t(64) << 20, 0);
}

size_t MapSizeFor(uint64_t used, platform::FileHandle fd) {
  if (platform::MapSizesTheFile()) {
    // Room for an eighth more, at least kFileMapRoom: the file on disk
    // stays near its data.
    uint64_t want = used + (used / 8 > kFileMapRoom ? used / 8 : kFileMapRoom);
    if (want > kMaxMapSize) want = kMaxMapSize;
    return Capped(size_t((want + kFileMapGrain - 1) / kFileMapGrain * kFileMapGrain), used);
  }
  // What the file can grow to in a useful while: twice itself and a step,
  // at least the starting size, grown before a transaction that needs
  // more; never more than the disk could hold, nor the whole free disk of
  // a huge file system, which would leave no address space for a second
  // file.
  uint64_t want = used * 2 + kMapGrain;
  if (want < kInitialMapSize) want = kInitialMapSize;
  uint64_t free_bytes = 0;
  if (fd != platform::kNoFile && platform::FreeBytes(fd, &free_bytes) &&
      used + free_bytes + kMapGrain < want)
    want = used + free_bytes + kMapGrain;
  if (want > kMaxMapSize) want = kMaxMapSize;
  return Capped(size_t((want + kMapGrain - 1) / kMapGrain * kMapGrain), used);
}

size_t GrownMapSize(size_t map, uint64_t used_at_begin) {
  const uint64_t room = map > used_at_begin ? map - used_at_begin : 0;
  uint64_t want = uint64_t(map) + (room > kFileMapRoom ? room : kFileMapRoom);
  if (want > kMaxMapSize) want = kMaxMapSize;
  want = Capped(size_t(want / kFileMapGrain * kFileMapGrain), used_at_begin);
  return want > map ? size_t(want) : map;
}

size_t SmallestMapSize(uint64_t file_size) {
  const uint64_t least = (file_size + kMinMapSize - 1) / kMinMapSize * kMinMapSize;
  return size_t(least < kMinMapSize ? kMinMapSize : least);
}

size_t OpenMapSize(uint64_t file_size, platform::FileHandle fd) {
  if (!platform::MapSizesTheFile()) return MapSizeFor(file_size, fd);
  uint64_t want = (file_size + kFileMapGrain - 1) / kFileMapGrain * kFileMapGrain;
  if (want < kFileMapGrain) want = kFileMapGrain;
  return Capped(want > kMaxMapSize ? kMaxMapSize : size_t(want), file_size);
}

Status CheckLooksLikeLmdb(platform::FileHandle fd) {
  uint8_t head[24];
  const int64_t n = platform::ReadAt(fd, head, sizeof head, 0);
  if (n < 0) return StatusFromLmdb(errno, LmdbDoing::kOpen);
  return CheckLmdbHead(head, size_t(n));
}

Status CheckLmdbHead(const uint8_t* head, size_t n) {
  uint32_t magic = 0;
  if (n >= kLmdbMagicOffset + 4) std::memcpy(&magic, head + kLmdbMagicOffset, 4);
  if (magic == kLmdbMagic) return RM_STATUS_SUCCESS;
  const unsigned word = LmdbWordSize(head, n);
  if (word == 0 || word == sizeof(size_t)) return RM_STATUS_NOT_A_RECORD_MANAGER_FILE;
  NoteFailure(word == 4
                  ? "the file was made by a 32-bit build of recmgr (Windows), whose files "
                    "this 64-bit build cannot read: move its records across with \"lkup dump "
                    "--format export\" there and \"lkup load\" here"
                  : "the file was made by a 64-bit build of recmgr (Linux), whose files "
                    "this 32-bit build cannot read: move its records across with \"lkup dump "
                    "--format export\" there and \"lkup load\" here");
  return RM_STATUS_OTHER_WORD_SIZE;
}

int RefineWriteError(int rc, MDB_env* env) {
  rc = platform::ErrnoFromSystem(rc);
  if (rc != EIO) return rc;
  platform::FileHandle fd = platform::kNoFile;
  uint64_t size = 0, free_bytes = 0;
  if (mdb_env_get_fd(env, &fd) != MDB_SUCCESS || !platform::FileSize(fd, &size)) return rc;
  const uint64_t slack = uint64_t(1) << 20;
  const uint64_t limit = platform::FileSizeLimit();
  if (limit != UINT64_MAX && size + slack > limit) return EFBIG;
  if (platform::FreeBytes(fd, &free_bytes) && free_bytes < slack) return ENOSPC;
  return rc;
}

Status ReadSpecAndOpenDbs(MDB_env* env, FileSpec* spec, MDB_dbi* records, MDB_dbi* index) {
  MDB_txn* txn;
  int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  if (rc != MDB_SUCCESS) return StatusFromLmdb(rc, LmdbDoing::kOpen);
  Status s = RM_STATUS_NOT_A_RECORD_MANAGER_FILE;
  MDB_dbi spec_db;
  MDB_val k{sizeof kSpecKey - 1, const_cast<char*>(kSpecKey)}, v;
  if (mdb_dbi_open(txn, kSpecDb, 0, &spec_db) == MDB_SUCCESS &&
      mdb_get(txn, spec_db, &k, &v) == MDB_SUCCESS &&
      FileSpec::Parse(static_cast<const uint8_t*>(v.mv_data), v.mv_size, spec) ==
          RM_STATUS_SUCCESS &&
      spec->image.size() == v.mv_size && mdb_dbi_open(txn, kRecordsDb, 0, records) == MDB_SUCCESS &&
      UseKeyOrder(txn, *records, false) == MDB_SUCCESS) {
    s = RM_STATUS_SUCCESS;
    for (size_t i = 0; i < spec->keys.size() && s == RM_STATUS_SUCCESS; ++i) {
      unsigned flags = 0;
      if (mdb_dbi_open(txn, IndexDbName(unsigned(i)).c_str(), kIndexFlags, &index[i]) !=
              MDB_SUCCESS ||
          mdb_dbi_flags(txn, index[i], &flags) != MDB_SUCCESS ||
          (flags & kIndexFlags) != kIndexFlags ||
          UseKeyOrder(txn, index[i], true) != MDB_SUCCESS)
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

}  // namespace recmgr
