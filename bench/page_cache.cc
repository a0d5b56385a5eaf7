/*
 * Asks the kernel which pages of a file are in memory, and advises it to let them go; a caller
 * drops first, then measures.
 */
#include "page_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace bench {

// 0 also stands for a file that is missing, empty or cannot be mapped.
double cached_share(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  struct stat st;
  double share = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    size_t size = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      long page = ::sysconf(_SC_PAGESIZE);
      // Rounds up to whole pages: 4097 bytes on 4096-byte pages need two entries.
      std::vector<unsigned char> in((size + page - 1) / page);
      if (::mincore(map, size, in.data()) == 0) {
        size_t n = 0;
        // Only the lowest bit of an entry tells whether the page is resident.
        for (unsigned char c : in) n += c & 1;
        share = double(n) / double(in.size());
      }
      ::munmap(map, size);
    }
  }
  ::close(fd);
  return share;
}

void drop_from_cache(const std::string& path, bool drop_all) {
  for (const std::string& p : {path, path + "-lock", path + "-wal", path + "-shm"}) {
    int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  if (drop_all) {
    ::sync();
    int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY);
    // Without the rights to open it, this step is passed over silently.
    if (fd >= 0) {
      ssize_t ignored = ::write(fd, "1\n", 2);
      (void)ignored;
      ::close(fd);
    }
  }
}

}  // namespace bench
