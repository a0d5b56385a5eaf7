// The library's one gateway to the record manager.  Every exported function
// makes at most one call through record_manager_call.
#ifndef LKUP_RECORD_MANAGER_RECORD_MANAGER_H
#define LKUP_RECORD_MANAGER_RECORD_MANAGER_H

#include <stdint.h>

namespace lkup {

// The record-manager operations the library makes.
enum Operation : uint16_t {
  kOpOpen = 0,
  kOpClose = 1,
  kOpInsert = 2,
  kOpGetEqual = 5,
  kOpGetNext = 6,
  kOpGetGreaterOrEqual = 9,
  kOpCreate = 14,
  kOpStop = 25,
};

// Statuses the library gives a meaning of its own.
enum : int16_t {
  kStatusSuccess = 0,
  kStatusKeyNotFound = 4,
  // Also the library's answer to input that its key buffer cannot hold.
  kStatusKeyBufferTooShort = 21,
};

// The key length offered on every call: the record manager may write up to
// this many bytes into the key buffer, which always holds at least 300.
constexpr uint8_t kKeyLengthOffered = 255;

// Calls BTRCALL with a 32-bit copy of *data_length (0 when data_length is
// null) and key length 255, stores the low 16 bits of the length the record
// manager leaves back into *data_length, and returns the status.
int16_t record_manager_call(uint16_t operation, void *position_block,
                            void *data_buffer, uint16_t *data_length,
                            void *key_buffer, int8_t key_number);

// The same through BTRCALLID, on behalf of client_id.  No operation uses it.
int16_t record_manager_call_id(uint16_t operation, void *position_block,
                               void *data_buffer, uint16_t *data_length,
                               void *key_buffer, int8_t key_number,
                               void *client_id);

// Passes init_string to WBRQSHELLINIT.  No operation uses it.
int16_t record_manager_shell_init(void *init_string);

}  // namespace lkup

#endif  // LKUP_RECORD_MANAGER_RECORD_MANAGER_H
