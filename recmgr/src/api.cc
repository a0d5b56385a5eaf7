// api.cc - the exported C entry points.  Nothing thrown inside crosses
// this boundary: a surprise (out of memory) becomes status 2.
#include <cstring>
#include <new>

#include "failure.h"
#include "operations.h"
#include "recmgr.h"

namespace {

// The status of this thread's last call, for recmgr_last_status().
thread_local int16_t t_last_status = RM_STATUS_SUCCESS;

int16_t Remember(int16_t status) { return t_last_status = status; }

int16_t Guarded(const recmgr::Call& call) {
  recmgr::ClearFailure();
  try {
    return Remember(recmgr::Perform(call));
  } catch (...) {
    return Remember(RM_STATUS_IO_ERROR);
  }
}

}  // namespace

extern "C" {

RECMGR_API int16_t RECMGR_CALL BTRCALL(uint16_t operation, void* position_block, void* data_buffer,
                                       uint32_t* data_length, void* key_buffer, uint8_t key_length,
                                       int8_t key_number) {
  recmgr::Call call{operation,  position_block, data_buffer, data_length,
                    key_buffer, key_length,     key_number,  {}};
  return Guarded(call);
}

RECMGR_API int16_t RECMGR_CALL BTRCALLID(uint16_t operation, void* position_block,
                                         void* data_buffer, uint32_t* data_length, void* key_buffer,
                                         uint8_t key_length, int8_t key_number, void* client_id) {
  // Without an identifier there is no client to act for.
  if (client_id == nullptr) return Remember(RM_STATUS_INVALID_OPERATION);
  recmgr::Call call{operation,  position_block, data_buffer, data_length,
                    key_buffer, key_length,     key_number,  {}};
  call.client.process = false;
  std::memcpy(call.client.id, client_id, RM_CLIENT_ID_SIZE);
  return Guarded(call);
}

RECMGR_API int16_t RECMGR_CALL WBRQSHELLINIT(void* /*init_string*/) { return RM_STATUS_SUCCESS; }

// --- Version and last status: what a caller of a library over BTRCALL
// (liblkup's lookups) needs to tell the end of a walk from a failure.
RECMGR_API const char* recmgr_version(void) { return RECMGR_VERSION; }

RECMGR_API int16_t recmgr_last_status(void) { return t_last_status; }

}  // extern "C"
