// lkup_first_open_probe FILE TEXT CODE: what a short-lived program does
// with an entry file: open it through the library and make one Find3
// lookup.  Writes the lookup's result ("1" when found) as one line as soon
// as it has it; lkup_first_open_run times the process up to that line.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lkup.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: lkup_first_open_probe FILE TEXT CODE\n");
    return 2;
  }
  // The library's lines are not this probe's answer.
  int answer_fd = dup(1);
  if (answer_fd < 0 || !std::freopen("/dev/null", "w", stdout)) return 1;

  PositionBlock block{};
  int32_t st = LKUP_Open(argv[1], &block);
  if (st != 0) {
    std::fprintf(stderr, "lkup_first_open_probe: LKUP_Open %s: status %d\n", argv[1],
                 static_cast<int>(st));
    return 1;
  }
  static unsigned char data[READ_DATA_LENGTH];
  int r = LKUP_Find3_first(&block, argv[2], argv[3], data);
  char line[16];
  int n = std::snprintf(line, sizeof line, "%d\n", r);
  if (write(answer_fd, line, static_cast<size_t>(n)) != n) return 1;
  LKUP_Close(&block);
  return 0;
}
