// status_code.h - what every call inside recmgr returns: a recmgr status,
// one of the protocol's RM_STATUS_* names (0 for success).  A header of its
// own, so that a part that only returns statuses needs nothing else.
#ifndef RECMGR_STATUS_CODE_H
#define RECMGR_STATUS_CODE_H

#include <cstdint>

#include "rm_protocol.h"

namespace recmgr {

using Status = int16_t;

}  // namespace recmgr

#endif  // RECMGR_STATUS_CODE_H
