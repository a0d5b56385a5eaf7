/* An application linked against lkup.dll through an import library, as a
 * user's program is: the header's stdcall declarations make decorated
 * references (_LKUP_Close@4), which the import library must bind to the
 * DLL's plain names.  Built once with mingw against liblkup.dll.a and once
 * with an MSVC-style linker against lkup.lib, so it uses no C run-time:
 * its entry point returns the number of failed checks. */
#include "lkup.h"

typedef void (*Function)(void);

/* Every export is referenced from data that must be emitted (a global, not
 * a static the compiler could drop), so linking fails if the import library
 * lacks one or decorates it differently from the header. */
const Function lkup_all_exports[16] = {
    (Function)LKUP_Close,       (Function)LKUP_Create,      (Function)LKUP_Find1_first,
    (Function)LKUP_Find1_next,  (Function)LKUP_Find2_first, (Function)LKUP_Find2_next,
    (Function)LKUP_Find3_first, (Function)LKUP_Find3_next,  (Function)LKUP_Find4,
    (Function)LKUP_Find5,       (Function)LKUP_Find6_first, (Function)LKUP_Find6_next,
    (Function)LKUP_Info,        (Function)LKUP_Insert,      (Function)LKUP_Open,
    (Function)LKUP_Stop};

int consumer_main(void) {
  int failures = 0;
  int i;
  static PositionBlock block; /* static: zeroing a local may call memset */
  for (i = 0; i < 16; ++i) failures += lkup_all_exports[i] == 0;
  /* Calls that write nothing; the test requester answers status 0. */
  failures += LKUP_Find2_next(0, 0, 0) != 0;
  failures += LKUP_Close(&block) != 0;
  failures += LKUP_Stop() != 0;
  return failures;
}

#if defined(__MINGW32__)
int main(void) { return consumer_main(); }
#endif
