// Open, close, insert and stop: one record-manager call each, whose status
// is returned unchanged; none writes a line.
#include <string.h>

#include "lkup.h"
#include "record_manager/record_manager.h"

namespace {
// Scratch buffers are zeroed so that the record manager is never handed an
// owner name, key or record by accident.
struct ReadScratch {
  unsigned char data[READ_DATA_LENGTH];
};
struct KeyScratch {
  unsigned char key[KEY_BUFFER_SIZE];
};
}  // namespace

extern "C" LKUP_API int32_t LKUP_CALL LKUP_Open(const char* file_name, PositionBlock* block) {
  ReadScratch scratch;
  memset(&scratch, 0, sizeof scratch);
  uint16_t length = READ_DATA_LENGTH;
  // Key number 0: a normal open.
  return lkup::record_manager_call(RM_OP_OPEN, block, &scratch, &length,
                                   const_cast<char*>(file_name), 0);
}

extern "C" LKUP_API int32_t LKUP_CALL LKUP_Close(PositionBlock* block) {
  uint16_t length = 0;
  return lkup::record_manager_call(RM_OP_CLOSE, block, nullptr, &length, nullptr, 0);
}

extern "C" LKUP_API int32_t LKUP_CALL LKUP_Insert(PositionBlock* block, const void* record,
                                                  uint32_t record_length) {
  KeyScratch key;
  memset(&key, 0, sizeof key);
  // The length is an unsigned 16-bit count passed in a 32-bit word.
  uint16_t length = static_cast<uint16_t>(record_length & 0xFFFF);
  return lkup::record_manager_call(RM_OP_INSERT, block, const_cast<void*>(record), &length, &key,
                                   0);
}

extern "C" LKUP_API int32_t LKUP_CALL LKUP_Stop(void) {
  PositionBlock block;
  ReadScratch scratch;
  KeyScratch key;
  memset(&block, 0, sizeof block);
  memset(&scratch, 0, sizeof scratch);
  memset(&key, 0, sizeof key);
  uint16_t length = READ_DATA_LENGTH;
  return lkup::record_manager_call(RM_OP_STOP, &block, &scratch, &length, &key, 0);
}
