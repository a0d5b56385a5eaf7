// process_records.h - the records that the process tests and their helper
// (process_helper.cc) both make from a number, so that each side knows
// what the other stored.
#ifndef RECMGR_TEST_PROCESS_RECORDS_H
#define RECMGR_TEST_PROCESS_RECORDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "test_util.h"

namespace recmgr_test {

inline std::string ProcessText(int i) { return "rec" + std::to_string(i); }

// Of 215 to 815 bytes by the number, key 1 "N".
inline std::vector<uint8_t> ProcessRecord(int i) {
  std::vector<uint8_t> r = Record(215 + (i % 7) * 100, ProcessText(i));
  r[201] = 'N';
  return r;
}

}  // namespace recmgr_test

#endif  // RECMGR_TEST_PROCESS_RECORDS_H
