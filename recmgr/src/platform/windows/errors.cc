// errors.cc - Windows error codes as errno values.
#include "platform/errors.h"

#include <windows.h>

#include <cerrno>

namespace recmgr {
namespace platform {

int ErrnoFromSystem(int code) {
  // LMDB's own codes are negative.  Besides GetLastError() codes, its
  // Windows build returns a few errno values of its own, and the seam's
  // own functions give errno values: those pass as they are, where the
  // Windows code of the same number never comes from file work
  // (ERROR_FILE_NOT_FOUND is ENOENT's number and maps to it anyway; EIO's,
  // 5, is ERROR_ACCESS_DENIED's, and is taken for that).
  if (code <= 0) return code;
  switch (code) {
    case EPERM:
    case EINVAL:
    case ENOMEM:
    case EACCES:
    case EBUSY:
    case ENOSPC:
    case EEXIST:
    case EISDIR:
    case EROFS:
    case ENAMETOOLONG:
    case EILSEQ:
    case ELOOP:
    case ETXTBSY:
    case EWOULDBLOCK:
      return code;
    default:
      break;
  }
  switch (DWORD(code)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_NETWORK_ACCESS_DENIED:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:  // a size change refused while others map the file
      return EBUSY;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
      return ENOMEM;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NO_UNICODE_TRANSLATION:
      return EILSEQ;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    default:
      return EIO;
  }
}

}  // namespace platform
}  // namespace recmgr
