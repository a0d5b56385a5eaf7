// A test double of the record manager's requester: it provides BTRCALL,
// BTRCALLID and WBRQSHELLINIT, records every call as it arrives and answers
// with scripted statuses, records and key values.
//
// Portable C++ with no test-framework dependency, so that the same logic can
// be built into a stand-in requester DLL for the Windows build.
#ifndef LKUP_TESTS_RECORDING_REQUESTER_H
#define LKUP_TESTS_RECORDING_REQUESTER_H

#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#if defined(_WIN32) && !defined(_WIN64)
#define RECORDING_REQUESTER_CALL __stdcall
#else
#define RECORDING_REQUESTER_CALL
#endif

#ifndef RECORDING_REQUESTER_EXPORT
#define RECORDING_REQUESTER_EXPORT
#endif

namespace recording {

using Bytes = std::string;  // raw bytes; std::string compares and prints well

// One call, as it arrived.
struct Call {
  enum Entry { kBtrcall, kBtrcallId, kShellInit };
  Entry entry = kBtrcall;
  uint16_t operation = 0;
  const void* position_block = nullptr;
  const void* data_buffer = nullptr;
  const void* key_buffer = nullptr;
  bool data_length_given = false;
  uint32_t data_length = 0;  // the length offered
  uint8_t key_length = 0;
  int8_t key_number = 0;
  const void* client_id = nullptr;  // BTRCALLID; WBRQSHELLINIT's argument
  Bytes data;                       // the data buffer's first data_length bytes
  // The key buffer's bytes: all key_length of them, except for open and
  // create, whose key buffer is the caller's file name, copied up to and
  // including its NUL (never more than key_length).
  Bytes key;
};

// The answer to one call.  Unset parts leave the caller's buffers alone.
struct Answer {
  int16_t status = 0;
  bool has_record = false;
  Bytes record;  // copied into the data buffer, cut to the length offered
  bool has_key = false;
  Bytes key;  // copied into the key buffer, cut to the key length
  bool has_data_length = false;
  uint32_t data_length = 0;  // stored back; by default the record's length

  static Answer with_status(int16_t status);
  static Answer with_record(const Bytes& record, const Bytes& key, int16_t status = 0);
};

class RecordingRequester {
 public:
  // Forgets every call and every answer not yet given.
  void reset();
  // Answers are given in order; once they run out every call gets status 0
  // and its buffers are left alone.
  void script(const Answer& answer);
  const std::vector<Call>& calls() const { return calls_; }

  // The requester's work, behind the exported entry points.
  int16_t handle(Call::Entry entry, uint16_t operation, void* position_block, void* data_buffer,
                 uint32_t* data_length, void* key_buffer, uint8_t key_length, int8_t key_number,
                 void* client_id);

 private:
  std::vector<Call> calls_;
  std::deque<Answer> answers_;
};

// The one instance the entry points use.
RecordingRequester& requester();

}  // namespace recording

extern "C" {
RECORDING_REQUESTER_EXPORT int16_t RECORDING_REQUESTER_CALL
BTRCALL(uint16_t operation, void* position_block, void* data_buffer, uint32_t* data_length,
        void* key_buffer, uint8_t key_length, int8_t key_number);
RECORDING_REQUESTER_EXPORT int16_t RECORDING_REQUESTER_CALL
BTRCALLID(uint16_t operation, void* position_block, void* data_buffer, uint32_t* data_length,
          void* key_buffer, uint8_t key_length, int8_t key_number, void* client_id);
RECORDING_REQUESTER_EXPORT int16_t RECORDING_REQUESTER_CALL WBRQSHELLINIT(void* init_string);
}

#endif  // LKUP_TESTS_RECORDING_REQUESTER_H
