#include "file_diagnosis.h"

#include <cstdint>
#include <cstdio>

namespace lkup_tool {

bool names_a_database(const std::string& path) { return path.rfind("postgresql:", 0) == 0; }

RefusedFile classify_refused_file(const std::string& path) {
  if (names_a_database(path)) return RefusedFile::kUnknown;
  std::FILE* file = open_regular_file(path);
  if (file == nullptr) return RefusedFile::kUnknown;
  // An LMDB file begins with two meta pages, each a 16-byte page header
  // and then the magic number in host order.  Either one is enough to know
  // the file: a damage may have hit the other.  The second lies one page
  // on, and pages are a power of two from 4 KiB to 64 KiB.
  const std::uint32_t kMagic = 0xBEEFC0DE;
  bool ours = false;
  for (long at = 0; !ours && at <= 65536; at = at == 0 ? 4096 : at * 2) {
    std::uint32_t magic = 0;
    if (std::fseek(file, at + 16, SEEK_SET) == 0 &&
        std::fread(&magic, sizeof magic, 1, file) == 1 && magic == kMagic)
      ours = true;
  }
  std::fclose(file);
  return ours ? RefusedFile::kDamaged : RefusedFile::kForeign;
}

}  // namespace lkup_tool
