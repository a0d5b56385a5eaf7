/*
 * test_requester.h - control interface of the test requester, a stand-in
 * w3btrv7.dll that records every call lkup.dll makes and answers each from
 * a script.  The test program reaches these functions with GetProcAddress
 * on the module lkup.dll loaded, so both see one recording.
 */
#ifndef LKUP_WINDOWS_TEST_REQUESTER_H
#define LKUP_WINDOWS_TEST_REQUESTER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TEST_REQUESTER_DATA_COPY = 4096, /* bytes of a data buffer kept per call */
  TEST_REQUESTER_KEY_COPY = 255    /* bytes of a key buffer kept per call */
};

/* One call as it arrived: the arguments, and copies of the buffers taken
 * before the scripted answer was written into them. */
typedef struct TestRequesterCall {
  int32_t entry; /* 0 BTRCALL, 1 BTRCALLID, 2 WBRQSHELLINIT */
  uint16_t operation;
  uint8_t key_length;
  int8_t key_number;
  int32_t data_length_present; /* 0 when the length pointer was null */
  uint32_t data_length;        /* *data_length on arrival */
  const void* position_block;
  const void* data_buffer;
  const void* key_buffer;
  const void* client_id;
  uint32_t data_copied; /* min(data_length, TEST_REQUESTER_DATA_COPY) */
  uint8_t data[TEST_REQUESTER_DATA_COPY];
  /* key_length bytes; for open and create, whose key buffer is the file
   * name, up to and including its NUL */
  uint32_t key_copied;
  uint8_t key[TEST_REQUESTER_KEY_COPY];
} TestRequesterCall;

typedef void (*TestRequesterResetFn)(void);
typedef void (*TestRequesterPushFn)(int16_t status, const void* record, uint32_t record_length,
                                    const void* key, uint32_t key_length);
typedef int32_t (*TestRequesterCountFn)(void);
typedef const TestRequesterCall* (*TestRequesterCallFn)(int32_t index);

/* Forgets every recorded call and every answer not yet given. */
void test_requester_reset(void);
/* Queues the answer to the next call: its status, and (when not null) the
 * record to copy into the data buffer, its length written back as the data
 * length, and the key value to copy into the key buffer.  Copies are cut to
 * the lengths the call offered.  A call with no answer queued gets status 0
 * and its buffers untouched. */
void test_requester_push(int16_t status, const void* record, uint32_t record_length,
                         const void* key, uint32_t key_length);
/* The number of calls recorded since the last reset. */
int32_t test_requester_count(void);
/* Call index (from 0), or null past the end; valid until the next reset. */
const TestRequesterCall* test_requester_call(int32_t index);

#ifdef __cplusplus
}
#endif

#endif /* LKUP_WINDOWS_TEST_REQUESTER_H */
