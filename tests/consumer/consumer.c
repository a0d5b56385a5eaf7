/* A C99 program that uses the library only through its public header:
 * built in the tree as strict C99, and against an installed tree through
 * pkg-config and through find_package.  Exits 0 when the calls that need
 * no record manager answer as documented. */
#include <stdio.h>
#include <string.h>

#include "lkup.h"

/* The header's types have the sizes the ABI fixes. */
typedef char position_block_is_128_bytes[sizeof(PositionBlock) == 128 ? 1 : -1];

int main(void) {
  unsigned char stat[32];
  int failures = 0;
  memset(stat, 0, sizeof stat);
  stat[0] = 215; /* record length 215; no key segments */

  if (LKUP_Find2_next(NULL, NULL, NULL) != LOOKUP_MISS) ++failures;
  if (LKUP_Info("consumer", stat) != 0) ++failures;
  if (KEY_BUFFER_SIZE != 300 || READ_DATA_LENGTH != 3925) ++failures;
  fflush(stdout);
  if (failures != 0) fprintf(stderr, "consumer: %d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
