// The entry file's creation block, built from its documented layout for
// the tests and the benchmarks: the record manager's tests create entry
// files with it, the library's tests compare what LKUP_Create sends with
// it, the fuzz targets mutate it.  Built here, not taken from the library,
// so that a test of LKUP_Create checks the library against the layout.
#ifndef LKUP_TESTS_SUPPORT_ENTRY_CREATION_BLOCK_H
#define LKUP_TESTS_SUPPORT_ENTRY_CREATION_BLOCK_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "lkup.h"
#include "rm_protocol.h"

namespace lkup_test {

// What LKUP_Create asks for: variable-length records, data compression.
constexpr uint16_t kEntryFileFlags = RM_FILE_VARIABLE_LENGTH | RM_FILE_DATA_COMPRESSION;

// FILE_CREATE_SPEC_SIZE bytes, little-endian: record length 215, page size
// 4096, three keys, file_flags at byte 10; then key 0 at position 1 (201
// bytes, duplicates, letter case ignored), keys 1 and 2 at position 202 (9
// and 10 bytes, duplicates), each a string key given by its extended type;
// every other byte zero.
inline std::vector<uint8_t> EntryCreationBlock(uint16_t file_flags = kEntryFileFlags) {
  std::vector<uint8_t> b(FILE_CREATE_SPEC_SIZE, 0);
  auto put16 = [&b](size_t at, unsigned v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  put16(0, ENTRY_FIXED_LENGTH);
  put16(2, 4096);
  put16(4, 3);
  put16(10, file_flags);
  const unsigned kind_flags = RM_KEY_DUPLICATES | RM_KEY_EXTENDED_TYPE;
  const unsigned keys[3][3] = {{1, ENTRY_KEY_LENGTH, kind_flags | RM_KEY_CASE_INSENSITIVE},
                               {ENTRY_KIND_OFFSET + 1, ENTRY_KEY1_LENGTH, kind_flags},
                               {ENTRY_KIND_OFFSET + 1, ENTRY_KEY2_LENGTH, kind_flags}};
  for (size_t k = 0; k < 3; ++k) {
    size_t at = RM_FILE_SPEC_SIZE + RM_KEY_SEGMENT_SPEC_SIZE * k;
    put16(at, keys[k][0]);
    put16(at + 2, keys[k][1]);
    put16(at + 4, keys[k][2]);
    b[at + 10] = RM_KEY_TYPE_STRING;
  }
  return b;
}

}  // namespace lkup_test

#endif  // LKUP_TESTS_SUPPORT_ENTRY_CREATION_BLOCK_H
