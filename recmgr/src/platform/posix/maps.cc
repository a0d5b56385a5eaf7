// maps.cc - advice about mappings on POSIX systems.
#include "platform/maps.h"

#include <sys/mman.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace recmgr {
namespace platform {

// LMDB does not tell where it mapped the file; the process's own list of
// mappings does.
void ReadAheadAgain(const void* p) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return;
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  char line[512];
  bool line_start = true;  // a long line comes in pieces: only its first counts
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    const bool first = line_start;
    line_start = std::strchr(line, '\n') != nullptr;
    uintptr_t start = 0, end = 0;
    if (!first || std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR, &start, &end) != 2) continue;
    if (start <= at && at < end) {
      ::madvise(reinterpret_cast<void*>(start), end - start, MADV_NORMAL);
      break;
    }
  }
  std::fclose(maps);
}

bool AddressSpaceFor(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  ::munmap(p, bytes);
  return true;
}

}  // namespace platform
}  // namespace recmgr
