// LKUP_Create: the 448 creation bytes, the outcome line, and the mended
// result (the create status rather than always 0).
#include "entry_creation_block.h"
#include "test_support.h"

namespace {

// The entry file's specification, built from its layout.
Bytes expected_create_spec() {
  // The uint8_t vector is turned into Bytes so that it compares directly with a recorded call's
  // data.
  const std::vector<uint8_t> block = lkup_test::EntryCreationBlock();
  return Bytes(block.begin(), block.end());
}

using CreateTest = RequesterTest;

TEST_F(CreateTest, SendsTheSpecificationWithAnOwnBlockAndReportsSuccess) {
  const char name[] = "new.ent";
  EXPECT_EQ(LKUP_Create(name), 0);
  const Call& call = only_call();
  EXPECT_EQ(call.operation, 14);
  EXPECT_NE(call.position_block, nullptr);
  EXPECT_EQ(call.data_length, 448u);
  EXPECT_EQ(call.data, expected_create_spec());
  // This compares addresses, not text: the caller's own name pointer must arrive as the key
  // buffer.
  EXPECT_EQ(call.key_buffer, name);
  EXPECT_EQ(call.key_length, 255);
  EXPECT_EQ(call.key_number, 0);
  EXPECT_EQ(output(), "new.ent created successfully.\n");
}

TEST_F(CreateTest, EveryCallSendsTheSameBytesWhateverTheLastCallLeft) {
  // The record manager may scribble over the block it is given.
  Answer scribble;
  // The answer fills the first call's block with 448 bytes of 0x7F. The second call must still
  // send the layout's bytes, so LKUP_Create cannot reuse a block without filling it in again.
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
    const char* line;
  } cases[] = {
      {12, "Error creating /no/dir/x.ent. status = 12\n"},
      {-1, "Error creating /no/dir/x.ent. status = -1\n"},
      {4, "Error creating /no/dir/x.ent. status = 4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Resetting the requester and opening a new capture for each row keeps one row's calls and
    // text out of the next row's checks.
    requester().reset();
    StdoutCapture capture;
    requester().script(Answer::with_status(c.status));
    EXPECT_EQ(LKUP_Create("/no/dir/x.ent"), c.status);
    EXPECT_EQ(capture.text(), c.line);
  }
}

// A null name still makes one call, and the error line shows nothing where the name would stand.
TEST_F(CreateTest, NullNameIsHandedOverAndPrintedEmpty) {
  requester().script(Answer::with_status(11));
  EXPECT_EQ(LKUP_Create(nullptr), 11);
  EXPECT_EQ(only_call().key_buffer, nullptr);
  EXPECT_EQ(output(), "Error creating . status = 11\n");
}

}  // namespace
