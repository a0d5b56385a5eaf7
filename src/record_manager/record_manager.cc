/*
 * Bridges the library's 16-bit buffer lengths to the requester, which takes a 32-bit one: the two
 * calls that carry a length widen it into a local, pass that local's address and narrow the result
 * back. The status passes through untouched.
 */
#include "record_manager/record_manager.h"

#include "record_manager/requester.h"

namespace lkup {

int16_t record_manager_call(uint16_t operation, void* position_block, void* data_buffer,
                            uint16_t* data_length, void* key_buffer, int8_t key_number) {
  uint32_t length = data_length != nullptr ? *data_length : 0;
  int16_t status = BTRCALL(operation, position_block, data_buffer, &length, key_buffer,
                           kKeyLengthOffered, key_number);
  // Written back whatever the status, so a caller reloads its length before reusing it; 70000
  // would come back as 4464.
  if (data_length != nullptr) *data_length = static_cast<uint16_t>(length);
  return status;
}

int16_t record_manager_call_id(uint16_t operation, void* position_block, void* data_buffer,
                               uint16_t* data_length, void* key_buffer, int8_t key_number,
                               void* client_id) {
  uint32_t length = data_length != nullptr ? *data_length : 0;
  int16_t status = BTRCALLID(operation, position_block, data_buffer, &length, key_buffer,
                             kKeyLengthOffered, key_number, client_id);
  if (data_length != nullptr) *data_length = static_cast<uint16_t>(length);
  return status;
}

int16_t record_manager_shell_init(void* init_string) { return WBRQSHELLINIT(init_string); }

}  // namespace lkup
