// The entry file's creation block, built here from its documented layout so
// that the fuzz targets can mutate a valid one.
#ifndef FUZZ_ENTRY_SPEC_H
#define FUZZ_ENTRY_SPEC_H

#include <cstdint>
#include <vector>

inline std::vector<uint8_t> EntryCreationBlock() {
  std::vector<uint8_t> b(448, 0);
  auto put16 = [&b](size_t at, unsigned v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  put16(0, 215);     // fixed record length
  put16(2, 4096);    // page size
  put16(4, 3);       // keys
  put16(10, 0x0009); // variable-length, compressed
  const unsigned keys[3][3] = {{1, 201, 0x0501}, {202, 9, 0x0101}, {202, 10, 0x0101}};
  for (int k = 0; k < 3; ++k) {
    put16(16 + 16 * k, keys[k][0]);
    put16(18 + 16 * k, keys[k][1]);
    put16(20 + 16 * k, keys[k][2]);
  }
  return b;
}

#endif
