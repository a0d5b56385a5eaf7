// environment.cc - map sizing and the checks made before LMDB is trusted.
#include "lmdb/environment.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lmdb/layout.h"
#include "lmdb/status.h"
#include "recmgr.h"

namespace recmgr {
namespace {

// Address space only: LMDB's file grows with its data, not with the map.
constexpr size_t kInitialMapSize = sizeof(size_t) >= 8 ? size_t(64) << 30 : size_t(1) << 30;
constexpr size_t kMaxMapSize = sizeof(size_t) >= 8 ? size_t(1) << 46 : size_t(1) << 30;
constexpr size_t kMapGrain = sizeof(size_t) >= 8 ? size_t(1) << 30 : size_t(1) << 24;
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

}  // namespace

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

Status CheckLooksLikeLmdb(int fd) {
  uint8_t head[24];
  ssize_t n;
  do n = ::pread(fd, head, sizeof head, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return StatusFromLmdb(errno, LmdbDoing::kOpen);
  uint32_t magic = 0;
  if (n >= ssize_t(kLmdbMagicOffset + 4)) std::memcpy(&magic, head + kLmdbMagicOffset, 4);
  return magic == kLmdbMagic ? RM_STATUS_SUCCESS : RM_STATUS_NOT_A_RECORD_MANAGER_FILE;
}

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
  if (fstatvfs(fd, &vfs) == 0 && uint64_t(vfs.f_bavail) * vfs.f_frsize < slack) return ENOSPC;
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
      spec->image.size() == v.mv_size && mdb_dbi_open(txn, kRecordsDb, 0, records) == MDB_SUCCESS) {
    s = RM_STATUS_SUCCESS;
    for (size_t i = 0; i < spec->keys.size() && s == RM_STATUS_SUCCESS; ++i) {
      unsigned flags = 0;
      if (mdb_dbi_open(txn, IndexDbName(unsigned(i)).c_str(), kIndexFlags, &index[i]) !=
              MDB_SUCCESS ||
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

}  // namespace recmgr
