// status.cc - the mapping from LMDB return codes to statuses.
#include "lmdb/status.h"

#include <lmdb.h>

#include <cerrno>

#include "platform/errors.h"
#include "recmgr.h"

namespace recmgr {

Status StatusFromLmdb(int rc, LmdbDoing doing) {
  rc = platform::ErrnoFromSystem(rc);  // LMDB on Windows gives system codes
  const bool creating = doing == LmdbDoing::kCreate;
  switch (rc) {
    case MDB_SUCCESS:
      return RM_STATUS_SUCCESS;
    case MDB_NOTFOUND:
      return RM_STATUS_KEY_NOT_FOUND;
    case MDB_KEYEXIST:
      return RM_STATUS_DUPLICATE_KEY;
    case MDB_MAP_FULL:
      // The map is sized to what the file may soon grow to, and grown
      // before each transaction: a transaction that fills it anyway
      // outgrew it, or the address space held no more.  Not the disk.
      return creating ? RM_STATUS_CREATE_IO_ERROR : RM_STATUS_NO_MAP_SPACE;
    case ENOSPC:
    case EFBIG:  // the file-size limit, a full disk as far as we can tell
      return creating ? RM_STATUS_CREATE_IO_ERROR : RM_STATUS_DISK_FULL;
    case MDB_INVALID:
    case MDB_VERSION_MISMATCH:
    case MDB_INCOMPATIBLE:
      return creating ? RM_STATUS_CREATE_IO_ERROR : RM_STATUS_NOT_A_RECORD_MANAGER_FILE;
    case MDB_READERS_FULL:
    case EBUSY:
    case EAGAIN:
      return RM_STATUS_FILE_IN_USE;
    case ENOENT:
    case ENOTDIR:
      if (creating) return RM_STATUS_CREATE_IO_ERROR;
      return doing == LmdbDoing::kOpen ? RM_STATUS_FILE_NOT_FOUND : RM_STATUS_IO_ERROR;
    case EACCES:
    case EPERM:
    case EROFS:
      return creating ? RM_STATUS_CREATE_IO_ERROR : RM_STATUS_ACCESS_DENIED;
    case ENAMETOOLONG:
    case EILSEQ:  // a name that is no text of the caller's code page (Windows)
      return RM_STATUS_INVALID_FILE_NAME;
    case EISDIR:
      return creating ? RM_STATUS_CREATE_IO_ERROR : RM_STATUS_NOT_A_RECORD_MANAGER_FILE;
    default:
      // MDB_CORRUPTED, MDB_PANIC, MDB_PAGE_NOTFOUND, EIO and the rest.
      return creating ? RM_STATUS_CREATE_IO_ERROR : RM_STATUS_IO_ERROR;
  }
}

}  // namespace recmgr
