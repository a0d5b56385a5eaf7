// lkup_rss_probe FILE: a process that only looks up.  It reads every record
// of the entry file along key 0 and looks up keys 1 and 2 of a share of
// them, then prints its resident memory: in all, in the map of FILE, and
// beyond that map ("beyond_map_kb=N"), from /proc/self/smaps.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lkup.h"

namespace {

bool same_path(const char* mapping, const char* real) { return std::strcmp(mapping, real) == 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lkup_rss_probe FILE\n");
    return 2;
  }
  char real[PATH_MAX];
  if (!realpath(argv[1], real)) {
    std::perror(argv[1]);
    return 2;
  }
  // The library's lines are not this probe's output.
  FILE* out = fdopen(dup(1), "w");
  if (!out || !std::freopen("/dev/null", "w", stdout)) return 1;

  PositionBlock scan{}, by_key1{}, by_key2{};
  if (LKUP_Open(argv[1], &scan) != 0 || LKUP_Open(argv[1], &by_key1) != 0 ||
      LKUP_Open(argv[1], &by_key2) != 0) {
    std::fprintf(stderr, "lkup_rss_probe: cannot open %s\n", argv[1]);
    return 1;
  }
  static unsigned char data[READ_DATA_LENGTH], other[READ_DATA_LENGTH];
  unsigned long records = 0;
  for (int r = LKUP_Find1_first(&scan, "", "", data); r >= 0;
       r = LKUP_Find1_next(&scan, "", "", data)) {
    if (++records % 7 != 0) continue;
    char part1[2] = {static_cast<char>(data[201]), 0};
    char part2[8] = {0};
    std::memcpy(part2, data + 202, 7);
    char part3[2] = {static_cast<char>(data[209]), 0};
    LKUP_Find4(&by_key1, part1, part2, other);
    LKUP_Find6_first(&by_key2, part1, part2, part3, other);
  }

  FILE* smaps = std::fopen("/proc/self/smaps", "r");
  if (!smaps) {
    std::perror("/proc/self/smaps");
    return 1;
  }
  char line[4096];
  bool in_file = false;
  unsigned long total_kb = 0, file_kb = 0;
  while (std::fgets(line, sizeof line, smaps)) {
    unsigned long kb;
    if (std::sscanf(line, "Rss: %lu kB", &kb) == 1) {
      total_kb += kb;
      if (in_file) file_kb += kb;
    } else {
      // A mapping's header: "start-end perms offset dev inode [path]".
      char first[128] = "", path[4096] = "";
      std::sscanf(line, "%127s %*s %*s %*s %*s %4095[^\n]", first, path);
      if (std::strchr(first, '-') && !std::strchr(first, ':')) in_file = same_path(path, real);
    }
  }
  std::fclose(smaps);
  LKUP_Close(&scan);
  LKUP_Close(&by_key1);
  LKUP_Close(&by_key2);
  std::fprintf(out, "records=%lu rss_kb=%lu map_kb=%lu beyond_map_kb=%lu\n", records, total_kb,
               file_kb, total_kb - file_kb);
  return std::fclose(out) == 0 ? 0 : 1;
}
