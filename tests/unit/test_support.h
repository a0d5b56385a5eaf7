// What the unit tests share: a fixture that gives each test a fresh
// recording requester and captured standard output, and entry-record
// builders.
#ifndef LKUP_TESTS_TEST_SUPPORT_H
#define LKUP_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>

#include "lkup.h"
#include "recording_requester.h"
#include "stdout_capture.h"

using recording::Answer;
using recording::Bytes;
using recording::Call;

class RequesterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recording::requester().reset();
    capture_ = std::make_unique<StdoutCapture>();
  }
  void TearDown() override {
    capture_.reset();
    recording::requester().reset();
  }

  recording::RecordingRequester& requester() { return recording::requester(); }
  const Call& only_call() {
    EXPECT_EQ(requester().calls().size(), 1u);
    static const Call none;
    return requester().calls().empty() ? none : requester().calls().front();
  }
  std::string output() { return capture_->text(); }

 private:
  std::unique_ptr<StdoutCapture> capture_;
};

// n zero bytes.
inline Bytes zeros(size_t n) { return Bytes(n, '\0'); }

// text followed by zeros up to n bytes.
inline Bytes padded(const Bytes& text, size_t n) {
  Bytes out = text;
  out.resize(n, '\0');
  return out;
}

// An entry record: the key-0 text in bytes 0..200, then `from_kind` from
// byte 201 on (kind code, the rest of keys 1 and 2, and more), padded to
// the 215-byte fixed part.
inline Bytes entry_record(const Bytes& text, const Bytes& from_kind) {
  Bytes out = padded(text, ENTRY_KIND_OFFSET) + from_kind;
  if (out.size() < ENTRY_FIXED_LENGTH) out.resize(ENTRY_FIXED_LENGTH, '\0');
  return out;
}

// A caller's data buffer, filled with a pattern so that writes show.
struct DataBuffer {
  unsigned char bytes[READ_DATA_LENGTH];
  DataBuffer() { memset(bytes, 0xA5, sizeof bytes); }
};

#endif  // LKUP_TESTS_TEST_SUPPORT_H
