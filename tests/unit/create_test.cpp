// LKUP_Create: the 448 creation bytes, the outcome line, and the mended
// result (the create status rather than always 0).
#include "test_support.h"

namespace {

// The entry file's specification, written out byte by byte.
Bytes expected_create_spec() {
  const unsigned char head[64] = {
      // record length 215, page size 4096, 3 indexes, 4 reserved bytes,
      // flags 0x0009, duplicate pointers, reserved, pre-allocated pages
      0xD7, 0x00, 0x00, 0x10, 0x03, 0x00, 0, 0, 0, 0, 0x09, 0x00, 0, 0, 0, 0,
      // key 0: position 1, length 201, flags 0x0501, type 0 (string)
      0x01, 0x00, 0xC9, 0x00, 0x01, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      // key 1: position 202, length 9, flags 0x0101
      0xCA, 0x00, 0x09, 0x00, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      // key 2: position 202, length 10, flags 0x0101
      0xCA, 0x00, 0x0A, 0x00, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  return Bytes(reinterpret_cast<const char *>(head), sizeof head) +
         zeros(448 - 64);
}

using CreateTest = RequesterTest;

TEST_F(CreateTest, SendsTheSpecificationWithAnOwnBlockAndReportsSuccess) {
  const char name[] = "new.ent";
  EXPECT_EQ(LKUP_Create(name), 0);
  const Call &call = only_call();
  EXPECT_EQ(call.operation, 14);
  EXPECT_NE(call.position_block, nullptr);
  EXPECT_EQ(call.data_length, 448u);
  EXPECT_EQ(call.data, expected_create_spec());
  EXPECT_EQ(call.key_buffer, name);
  EXPECT_EQ(call.key_length, 255);
  EXPECT_EQ(call.key_number, 0);
  EXPECT_EQ(output(), "new.ent created successfully.\n");
}

TEST_F(CreateTest, EveryCallSendsTheSameBytesWhateverTheLastCallLeft) {
  // The record manager may scribble over the block it is given.
  Answer scribble;
  scribble.has_record = true;
  scribble.record = Bytes(448, '\x7F');
  requester().script(scribble);
  LKUP_Create("a");
  LKUP_Create("b");
  ASSERT_EQ(requester().calls().size(), 2u);
  EXPECT_EQ(requester().calls()[0].data, expected_create_spec());
  EXPECT_EQ(requester().calls()[1].data, expected_create_spec());
}

TEST_F(CreateTest, FailureReturnsTheStatusAndWritesTheErrorLine) {
  struct Case {
    int16_t status;
    const char *line;
  } cases[] = {
      {12, "Error creating /no/dir/x.ent. status = 12\n"},
      {-1, "Error creating /no/dir/x.ent. status = -1\n"},
      {4, "Error creating /no/dir/x.ent. status = 4\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    requester().reset();
    StdoutCapture capture;
    requester().script(Answer::with_status(c.status));
    EXPECT_EQ(LKUP_Create("/no/dir/x.ent"), c.status);
    EXPECT_EQ(capture.text(), c.line);
  }
}

TEST_F(CreateTest, NullNameIsHandedOverAndPrintedEmpty) {
  requester().script(Answer::with_status(11));
  EXPECT_EQ(LKUP_Create(nullptr), 11);
  EXPECT_EQ(only_call().key_buffer, nullptr);
  EXPECT_EQ(output(), "Error creating . status = 11\n");
}

}  // namespace
