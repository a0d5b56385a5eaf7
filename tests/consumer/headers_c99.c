/* The public headers compile as strict C99: no C++ leaks into them. */
#include "lkup.h"
#include "rm_protocol.h"
#include "recmgr.h"

int lkup_headers_compile_as_c99(void) { return LOOKUP_MATCH; }
