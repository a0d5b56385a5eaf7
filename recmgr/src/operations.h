// operations.h - the record manager's operations, behind BTRCALL.
#ifndef RECMGR_OPERATIONS_H
#define RECMGR_OPERATIONS_H

#include <cstdint>

#include "blocks.h"

namespace recmgr {

// One BTRCALL, as the caller gave it.
struct Call {
  uint16_t operation;
  void* block;
  void* data;
  uint32_t* data_length;
  void* key;
  uint8_t key_length;
  int8_t key_number;
  ClientKey client;
};

// The stat fields, clamped to their largest positive value.
uint32_t StatRecordCount(uint64_t records);
uint16_t StatFreePages(uint64_t pages);

// Carries out a call and returns its status.  Never throws.
Status Perform(const Call& call);

}  // namespace recmgr

#endif  // RECMGR_OPERATIONS_H
