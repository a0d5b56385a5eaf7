// errors.cc - on POSIX systems the system's codes are errno values.
#include "platform/errors.h"

#include <cerrno>

namespace recmgr {
namespace platform {

// A quota reached is a full disk to whoever writes.
int ErrnoFromSystem(int code) { return code == EDQUOT ? ENOSPC : code; }

}  // namespace platform
}  // namespace recmgr
