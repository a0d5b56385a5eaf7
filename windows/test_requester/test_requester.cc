// The test requester: the recording requester that the Linux unit tests use
// (it provides BTRCALL, BTRCALLID and WBRQSHELLINIT, stdcall on 32-bit
// Windows), behind a plain C interface that the test program reaches across
// the DLL boundary, where no C++ type may pass.
#include "test_requester.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "recording_requester.h"

namespace {

// The calls in C form, made on first request; a deque keeps the pointers
// handed out valid while more are added.
std::deque<TestRequesterCall> converted;

TestRequesterCall to_c(const recording::Call& call) {
  TestRequesterCall c{};
  c.entry = static_cast<int32_t>(call.entry);
  c.operation = call.operation;
  c.key_length = call.key_length;
  c.key_number = call.key_number;
  c.data_length_present = call.data_length_given;
  c.data_length = call.data_length;
  c.position_block = call.position_block;
  c.data_buffer = call.data_buffer;
  c.key_buffer = call.key_buffer;
  c.client_id = call.client_id;
  c.data_copied =
      static_cast<uint32_t>(std::min<size_t>(call.data.size(), TEST_REQUESTER_DATA_COPY));
  std::memcpy(c.data, call.data.data(), c.data_copied);
  c.key_copied = static_cast<uint32_t>(std::min<size_t>(call.key.size(), TEST_REQUESTER_KEY_COPY));
  std::memcpy(c.key, call.key.data(), c.key_copied);
  return c;
}

}  // namespace

extern "C" {

void test_requester_reset(void) {
  recording::requester().reset();
  converted.clear();
}

void test_requester_push(int16_t status, const void* record, uint32_t record_length,
                         const void* key, uint32_t key_length) {
  recording::Answer answer = recording::Answer::with_status(status);
  if (record != nullptr) {
    answer.has_record = true;
    answer.record.assign(static_cast<const char*>(record), record_length);
  }
  if (key != nullptr) {
    answer.has_key = true;
    answer.key.assign(static_cast<const char*>(key), key_length);
  }
  recording::requester().script(answer);
}

int32_t test_requester_count(void) {
  return static_cast<int32_t>(recording::requester().calls().size());
}

const TestRequesterCall* test_requester_call(int32_t index) {
  const auto& calls = recording::requester().calls();
  if (index < 0 || static_cast<size_t>(index) >= calls.size()) return nullptr;
  while (converted.size() <= static_cast<size_t>(index))
    converted.push_back(to_c(calls[converted.size()]));
  return &converted[static_cast<size_t>(index)];
}

}  // extern "C"
