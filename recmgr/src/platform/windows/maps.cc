// maps.cc - mappings on Windows: no advice is needed; room is asked.
#include "platform/maps.h"

#include <windows.h>

namespace recmgr {
namespace platform {

void ReadAheadAgain(const void*) {}

bool AddressSpaceFor(size_t bytes) {
  void* p = VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
  if (p == nullptr) return false;
  VirtualFree(p, 0, MEM_RELEASE);
  return true;
}

}  // namespace platform
}  // namespace recmgr
