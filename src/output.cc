#include "output.h"

#include <stdio.h>

// Lines still buffered when the library is unloaded go out then; without
// this a program that unloads the library and then ends abnormally would
// lose them.  The stream belongs to the C runtime the application shares
// (libc, or msvcrt.dll for the Windows build), which flushes it only when
// the process ends, so the library does it at its own unload.
#if defined(__GNUC__)
__attribute__((destructor)) static void flush_output_at_unload() { fflush(stdout); }
#endif
