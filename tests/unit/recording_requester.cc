/*
 * Funnels the three exported C entry points into handle() on one process-wide recorder. Each call
 * is copied into calls_ before anything is written back, then the front of answers_ is popped and
 * applied to the caller's buffers. Answers therefore have to be scripted before the calls they
 * serve, and reset() separates one test from the next because the instance outlives them.
 */
#include "recording_requester.h"

#include <string.h>

#include "rm_protocol.h"

namespace recording {
namespace {

// Tests the limit before reading a byte, so text without a NUL gives limit and nothing beyond it
// is read.
size_t bounded_length(const char* text, size_t limit) {
  size_t n = 0;
  while (n < limit && text[n] != '\0') ++n;
  return n;
}

}  // namespace

Answer Answer::with_status(int16_t status) {
  Answer answer;
  answer.status = status;
  return answer;
}

// has_data_length stays false, so handle() stores back the number of record bytes it copied.
Answer Answer::with_record(const Bytes& record, const Bytes& key, int16_t status) {
  Answer answer;
  answer.status = status;
  answer.has_record = true;
  answer.record = record;
  answer.has_key = true;
  answer.key = key;
  return answer;
}

void RecordingRequester::reset() {
  calls_.clear();
  answers_.clear();
}

void RecordingRequester::script(const Answer& answer) { answers_.push_back(answer); }

int16_t RecordingRequester::handle(Call::Entry entry, uint16_t operation, void* position_block,
                                   void* data_buffer, uint32_t* data_length, void* key_buffer,
                                   uint8_t key_length, int8_t key_number, void* client_id) {
  Call call;
  call.entry = entry;
  call.operation = operation;
  call.position_block = position_block;
  call.data_buffer = data_buffer;
  call.key_buffer = key_buffer;
  call.data_length_given = data_length != nullptr;
  call.data_length = data_length != nullptr ? *data_length : 0;
  call.key_length = key_length;
  call.key_number = key_number;
  call.client_id = client_id;
  // Copied now because the answer below may overwrite the same buffer. A null data_length counts
  // as 0 and leaves data empty.
  if (data_buffer != nullptr)
    call.data.assign(static_cast<const char*>(data_buffer), call.data_length);
  if (key_buffer != nullptr) {
    const char* key = static_cast<const char*>(key_buffer);
    size_t n = key_length;
    if (operation == RM_OP_OPEN || operation == RM_OP_CREATE) {
      n = bounded_length(key, key_length);
      // "a.dat" with key_length 255 stores 6 bytes; without a NUL, n is already key_length and
      // stays there.
      if (n < key_length) ++n;  // its NUL
    }
    call.key.assign(key, n);
  }
  // Recorded ahead of the early return, so unscripted calls show up too.
  calls_.push_back(call);

  if (answers_.empty()) return 0;
  Answer answer = answers_.front();
  answers_.pop_front();
  if (answer.has_record && data_buffer != nullptr) {
    size_t n = answer.record.size();
    // A 300-byte record offered 215 bytes is cut to 215, and 215 is stored back.
    if (n > call.data_length) n = call.data_length;
    memcpy(data_buffer, answer.record.data(), n);
    if (data_length != nullptr && !answer.has_data_length) *data_length = static_cast<uint32_t>(n);
  }
  // Outside the record branch, so an answer can report a length without a record, or one that
  // differs from the bytes copied.
  if (answer.has_data_length && data_length != nullptr) *data_length = answer.data_length;
  if (answer.has_key && key_buffer != nullptr) {
    size_t n = answer.key.size();
    // A shorter key leaves the rest of the buffer as it was.
    if (n > key_length) n = key_length;
    memcpy(key_buffer, answer.key.data(), n);
  }
  return answer.status;
}

RecordingRequester& requester() {
  static RecordingRequester instance;
  return instance;
}

}  // namespace recording

extern "C" {

int16_t RECORDING_REQUESTER_CALL BTRCALL(uint16_t operation, void* position_block,
                                         void* data_buffer, uint32_t* data_length, void* key_buffer,
                                         uint8_t key_length, int8_t key_number) {
  return recording::requester().handle(recording::Call::kBtrcall, operation, position_block,
                                       data_buffer, data_length, key_buffer, key_length, key_number,
                                       nullptr);
}

int16_t RECORDING_REQUESTER_CALL BTRCALLID(uint16_t operation, void* position_block,
                                           void* data_buffer, uint32_t* data_length,
                                           void* key_buffer, uint8_t key_length, int8_t key_number,
                                           void* client_id) {
  return recording::requester().handle(recording::Call::kBtrcallId, operation, position_block,
                                       data_buffer, data_length, key_buffer, key_length, key_number,
                                       client_id);
}

// Takes the next scripted answer like any other call, but with null buffers only its status has an
// effect.
int16_t RECORDING_REQUESTER_CALL WBRQSHELLINIT(void* init_string) {
  return recording::requester().handle(recording::Call::kShellInit, 0, nullptr, nullptr, nullptr,
                                       nullptr, 0, 0, init_string);
}

}  // extern "C"
