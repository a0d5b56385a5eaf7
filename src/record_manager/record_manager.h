// The library's one gateway to the record manager.  Every exported function
// makes at most one call through record_manager_call.
#ifndef LKUP_RECORD_MANAGER_RECORD_MANAGER_H
#define LKUP_RECORD_MANAGER_RECORD_MANAGER_H

#include <stdint.h>

// The operation codes and statuses (RM_OP_*, RM_STATUS_*).  The library
// makes open, close, insert, get equal, get next, get greater or equal,
// create and stop; it gives success, key not found and key buffer too short
// (also its answer to input that its key buffer cannot hold) a meaning of
// its own.
#include "rm_protocol.h"

namespace lkup {

// The key length offered on every call: the record manager may write up to
// this many bytes into the key buffer, which always holds at least 300.
constexpr uint8_t kKeyLengthOffered = 255;

// Calls BTRCALL with a 32-bit copy of *data_length (0 when data_length is
// null) and key length 255, stores the low 16 bits of the length the record
// manager leaves back into *data_length, and returns the status.
int16_t record_manager_call(uint16_t operation, void* position_block, void* data_buffer,
                            uint16_t* data_length, void* key_buffer, int8_t key_number);

// The same through BTRCALLID, on behalf of client_id.  No operation uses it.
int16_t record_manager_call_id(uint16_t operation, void* position_block, void* data_buffer,
                               uint16_t* data_length, void* key_buffer, int8_t key_number,
                               void* client_id);

// Passes init_string to WBRQSHELLINIT.  No operation uses it.
int16_t record_manager_shell_init(void* init_string);

}  // namespace lkup

#endif  // LKUP_RECORD_MANAGER_RECORD_MANAGER_H
