// The test requester: BTRCALL, BTRCALLID and WBRQSHELLINIT as w3btrv7.dll
// exports them, recording each call and answering from a script.
#include "test_requester.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "record_manager/requester.h"

namespace {

// Every requester entry point funnels into record_and_answer, which appends the call to one list
// and then takes the oldest answer from a queue. The control functions fill that queue, read the
// list back and empty both. One mutex guards the two containers, so calls from several threads are
// recorded one at a time. Answers pair with calls purely by order, so a test queues them in the
// sequence in which it expects the calls.
struct Answer {
  int16_t status;
  bool has_record;
  std::vector<uint8_t> record;
  bool has_key;
  std::vector<uint8_t> key;
};

std::mutex lock;
std::deque<TestRequesterCall> calls;  // deque: pointers stay valid on growth
std::deque<Answer> script;

int16_t record_and_answer(int32_t entry, uint16_t operation,
                          void *position_block, void *data_buffer,
                          uint32_t *data_length, void *key_buffer,
                          uint8_t key_length, int8_t key_number,
                          void *client_id) {
  std::lock_guard<std::mutex> guard(lock);
  // Zeroed, so bytes past data_copied and key_copied read as 0 and a null length pointer is
  // recorded as length 0.
  TestRequesterCall call{};
  call.entry = entry;
  call.operation = operation;
  call.key_length = key_length;
  call.key_number = key_number;
  call.data_length_present = data_length != nullptr;
  call.data_length = data_length != nullptr ? *data_length : 0;
  call.position_block = position_block;
  call.data_buffer = data_buffer;
  call.key_buffer = key_buffer;
  call.client_id = client_id;
  if (data_buffer != nullptr) {
    // data_length keeps the full value: with 5000 offered, 4096 bytes are copied and 5000 is still
    // recorded.
    call.data_copied = std::min<uint32_t>(call.data_length,
                                          TEST_REQUESTER_DATA_COPY);
    std::memcpy(call.data, data_buffer, call.data_copied);
  }
  if (key_buffer != nullptr) {
    call.key_copied = std::min<uint32_t>(key_length, TEST_REQUESTER_KEY_COPY);
    std::memcpy(call.key, key_buffer, call.key_copied);
  }
  // Recorded before the answer is written, since the answer may overwrite the same buffers the
  // copies were taken from.
  calls.push_back(call);

  if (script.empty()) return 0;
  // Taken off the queue even when the call has no buffers to receive it, so one answer serves
  // exactly one call.
  Answer answer = std::move(script.front());
  script.pop_front();
  if (answer.has_record && data_buffer != nullptr && data_length != nullptr) {
    // With 215 bytes offered, a 300-byte record is cut to 215 and a 100-byte one sets the length
    // to 100.
    uint32_t n = std::min<uint32_t>(*data_length,
                                    static_cast<uint32_t>(answer.record.size()));
    std::memcpy(data_buffer, answer.record.data(), n);
    *data_length = n;
  }
  // The key length arrives by value, so the caller is not told how many key bytes were written.
  if (answer.has_key && key_buffer != nullptr) {
    uint32_t n = std::min<uint32_t>(key_length,
                                    static_cast<uint32_t>(answer.key.size()));
    std::memcpy(key_buffer, answer.key.data(), n);
  }
  return answer.status;
}

}  // namespace

extern "C" {

int16_t REQUESTER_CALL BTRCALL(uint16_t operation, void *position_block,
                               void *data_buffer, uint32_t *data_length,
                               void *key_buffer, uint8_t key_length,
                               int8_t key_number) {
  return record_and_answer(0, operation, position_block, data_buffer,
                           data_length, key_buffer, key_length, key_number,
                           nullptr);
}

int16_t REQUESTER_CALL BTRCALLID(uint16_t operation, void *position_block,
                                 void *data_buffer, uint32_t *data_length,
                                 void *key_buffer, uint8_t key_length,
                                 int8_t key_number, void *client_id) {
  return record_and_answer(1, operation, position_block, data_buffer,
                           data_length, key_buffer, key_length, key_number,
                           client_id);
}

int16_t REQUESTER_CALL WBRQSHELLINIT(void *init_string) {
  // The string goes in as a key buffer of length 0: its pointer is recorded, but none of its bytes
  // are copied or overwritten.
  return record_and_answer(2, 0, nullptr, nullptr, nullptr, init_string, 0, 0,
                           nullptr);
}

void test_requester_reset(void) {
  std::lock_guard<std::mutex> guard(lock);
  calls.clear();
  script.clear();
}

void test_requester_push(int16_t status, const void *record,
                         uint32_t record_length, const void *key,
                         uint32_t key_length) {
  // Presence follows the pointer, not the length: a non-null record of length 0 still sets the
  // caller's data length to 0.
  Answer answer{status, record != nullptr, {}, key != nullptr, {}};
  if (record != nullptr) {
    const uint8_t *bytes = static_cast<const uint8_t *>(record);
    answer.record.assign(bytes, bytes + record_length);
  }
  if (key != nullptr) {
    const uint8_t *bytes = static_cast<const uint8_t *>(key);
    answer.key.assign(bytes, bytes + key_length);
  }
  std::lock_guard<std::mutex> guard(lock);
  script.push_back(std::move(answer));
}

int32_t test_requester_count(void) {
  std::lock_guard<std::mutex> guard(lock);
  return static_cast<int32_t>(calls.size());
}

const TestRequesterCall *test_requester_call(int32_t index) {
  std::lock_guard<std::mutex> guard(lock);
  if (index < 0 || static_cast<size_t>(index) >= calls.size()) return nullptr;
  // The pointer outlives the lock: push_back on a deque leaves existing elements in place, and
  // only a reset destroys them.
  return &calls[static_cast<size_t>(index)];
}

}  // extern "C"
