// errors.cc - on POSIX systems the system's codes are errno values.
#include "platform/errors.h"

namespace recmgr {
namespace platform {

int ErrnoFromSystem(int code) { return code; }

}  // namespace platform
}  // namespace recmgr
