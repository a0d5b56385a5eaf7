#include "output.h"

#include <stdio.h>

// Lines still buffered when the library is unloaded go out then, as the
// Windows build's stream does at unload; without this a program that unloads
// the library and then ends abnormally would lose them.  Windows flushes by
// itself, so the hook is only needed where the C runtime is shared.
#if defined(__GNUC__) && !defined(_WIN32)
__attribute__((destructor)) static void flush_output_at_unload() {
  fflush(stdout);
}
#endif
