// The entry file's specification, as the record manager's create call takes
// it: a 16-byte file specification followed by one 16-byte key
// specification per key, 448 bytes in all, little-endian.
#ifndef LKUP_ENTRY_FILE_CREATE_SPEC_H
#define LKUP_ENTRY_FILE_CREATE_SPEC_H

#include <stdint.h>

#include "lkup.h"

namespace lkup {

// Every byte not set here is zero.
struct FileCreateSpec {
  unsigned char bytes[FILE_CREATE_SPEC_SIZE];
};

// The one specification every entry file is created with.
extern const FileCreateSpec kEntryFileCreateSpec;

}  // namespace lkup

#endif  // LKUP_ENTRY_FILE_CREATE_SPEC_H
