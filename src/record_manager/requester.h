// The record manager's requester entry points, as the library imports them.
// Declared here rather than taken from any record manager's header so that
// the library depends only on the call itself: on Linux they come from
// librecmgr.so.1 at load time, on 32-bit Windows from w3btrv7.dll.
#ifndef LKUP_RECORD_MANAGER_REQUESTER_H
#define LKUP_RECORD_MANAGER_REQUESTER_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define REQUESTER_CALL __stdcall
#else
#define REQUESTER_CALL
#endif

// Imported names keep default visibility although the library builds with
// hidden visibility, so that they bind to the requester and not locally.
#if defined(__GNUC__) && !defined(_WIN32)
#define REQUESTER_IMPORT __attribute__((visibility("default")))
#else
#define REQUESTER_IMPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

REQUESTER_IMPORT int16_t REQUESTER_CALL BTRCALL(uint16_t operation, void* position_block,
                                                void* data_buffer, uint32_t* data_length,
                                                void* key_buffer, uint8_t key_length,
                                                int8_t key_number);

REQUESTER_IMPORT int16_t REQUESTER_CALL BTRCALLID(uint16_t operation, void* position_block,
                                                  void* data_buffer, uint32_t* data_length,
                                                  void* key_buffer, uint8_t key_length,
                                                  int8_t key_number, void* client_id);

REQUESTER_IMPORT int16_t REQUESTER_CALL WBRQSHELLINIT(void* init_string);

#ifdef __cplusplus
}
#endif

#endif  // LKUP_RECORD_MANAGER_REQUESTER_H
