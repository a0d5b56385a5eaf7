/* Reads, through the installed library, the file the smoke test made and
 * loaded: the entry 東京 by key 1 (kind N, part 0000001), a miss by the
 * same key, then closes and stops.  Exits 0 when each answers as lkup.h
 * says. */
#include <stdio.h>
#include <string.h>

#include <lkup.h>

static unsigned char data[READ_DATA_LENGTH];

int main(int argc, char** argv) {
  static const char tokyo[] = "\x93\x8c\x8b\x9e"; /* 東京 in CP932 */
  PositionBlock block;
  int failures = 0;
  int32_t status;
  LookupResult found;

  if (argc != 2) {
    fprintf(stderr, "usage: consumer FILE\n");
    return 2;
  }
  memset(&block, 0, sizeof block);
  status = LKUP_Open(argv[1], &block);
  if (status != 0) {
    fprintf(stderr, "consumer: open %s: status %d\n", argv[1], (int)status);
    return 1;
  }
  found = LKUP_Find4(&block, "N", "0000001", data);
  if (found != LOOKUP_MATCH || memcmp(data, tokyo, 4) != 0 || data[ENTRY_KIND_OFFSET] != 'N') {
    fprintf(stderr, "consumer: key 1 N0000001: result %d\n", (int)found);
    ++failures;
  }
  found = LKUP_Find4(&block, "N", "9999999", data);
  if (found != LOOKUP_MISS) {
    fprintf(stderr, "consumer: key 1 N9999999: result %d, not a miss\n", (int)found);
    ++failures;
  }
  if ((status = LKUP_Close(&block)) != 0) {
    fprintf(stderr, "consumer: close: status %d\n", (int)status);
    ++failures;
  }
  if ((status = LKUP_Stop()) != 0) {
    fprintf(stderr, "consumer: stop: status %d\n", (int)status);
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
