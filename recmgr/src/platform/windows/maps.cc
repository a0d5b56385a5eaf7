// maps.cc - advice about mappings on Windows: none is needed.
#include "platform/maps.h"

namespace recmgr {
namespace platform {

void ReadAheadAgain(const void*) {}

}  // namespace platform
}  // namespace recmgr
