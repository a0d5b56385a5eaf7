// Open, close, insert and stop: one call each, as the call table gives it,
// the status returned unchanged and sign-extended, nothing written.
#include "test_support.h"

namespace {

using FileOpsTest = RequesterTest;

TEST_F(FileOpsTest, OpenPassesTheNameAsKeyAndAnEmptyScratchBuffer) {
  PositionBlock block;
  const char name[] = "dict.ent";
  EXPECT_EQ(LKUP_Open(name, &block), 0);
  const Call& call = only_call();
  EXPECT_EQ(call.operation, 0);
  EXPECT_EQ(call.position_block, &block);
  ASSERT_NE(call.data_buffer, nullptr);
  EXPECT_EQ(call.data_length, 3925u);
  // No owner name reaches the record manager.
  EXPECT_EQ(call.data, zeros(3925));
  EXPECT_EQ(call.key_buffer, name);
  // The count of 9 takes in the terminator after the eight characters, so the key seen by the
  // record manager must be terminated.
  EXPECT_EQ(call.key, Bytes("dict.ent", 9));
  EXPECT_EQ(call.key_length, 255);
  EXPECT_EQ(call.key_number, 0);
}

TEST_F(FileOpsTest, CloseHandsNoBuffers) {
  PositionBlock block;
  EXPECT_EQ(LKUP_Close(&block), 0);
  const Call& call = only_call();
  EXPECT_EQ(call.operation, 1);
  EXPECT_EQ(call.position_block, &block);
  EXPECT_EQ(call.data_buffer, nullptr);
  EXPECT_EQ(call.key_buffer, nullptr);
  EXPECT_EQ(call.key_length, 255);
  EXPECT_EQ(call.key_number, 0);
}

// The upper half of the length is set to 0xABCD to show that it is dropped: a length of
// 0xABCD00D9, for example, has to go out as 0x00D9, which is 217.
TEST_F(FileOpsTest, InsertHandsTheRecordUnchangedWithTheLow16BitsOfItsLength) {
  PositionBlock block;
  Bytes record = entry_record("apple", "N");
  EXPECT_EQ(LKUP_Insert(&block, record.data(), 0xABCD0000u | static_cast<uint32_t>(record.size())),
            0);
  const Call& call = only_call();
  EXPECT_EQ(call.operation, 2);
  EXPECT_EQ(call.position_block, &block);
  EXPECT_EQ(call.data_buffer, record.data());
  EXPECT_EQ(call.data_length, record.size());
  EXPECT_EQ(call.data, record);
  ASSERT_NE(call.key_buffer, nullptr);
  EXPECT_EQ(call.key.size(), 255u);
  EXPECT_EQ(call.key_number, 0);
}

// LKUP_Stop takes no arguments, so the position block, data buffer and key buffer it hands over
// must all come from itself.
TEST_F(FileOpsTest, StopUsesABlockAndBuffersOfItsOwn) {
  EXPECT_EQ(LKUP_Stop(), 0);
  const Call& call = only_call();
  EXPECT_EQ(call.operation, 25);
  EXPECT_NE(call.position_block, nullptr);
  EXPECT_NE(call.data_buffer, nullptr);
  EXPECT_EQ(call.data_length, 3925u);
  EXPECT_NE(call.key_buffer, nullptr);
  EXPECT_EQ(call.key_length, 255);
  EXPECT_EQ(call.key_number, 0);
}

TEST_F(FileOpsTest, StatusesComeBackUnchangedAndSignExtended) {
  PositionBlock block;
  char record[4] = "abc";
  // The list holds both ends of the int16_t range. A status of -1 that was widened without its
  // sign would come back as 65535 and fail the comparison.
  for (int16_t status : {0, 4, 12, 21, -1, -32768, 32767}) {
    SCOPED_TRACE(status);
    // One answer is queued for each of the four calls below, so all of them meet the same status.
    for (int op = 0; op < 4; ++op) requester().script(Answer::with_status(status));
    EXPECT_EQ(LKUP_Open("f", &block), status);
    EXPECT_EQ(LKUP_Close(&block), status);
    EXPECT_EQ(LKUP_Insert(&block, record, 4), status);
    EXPECT_EQ(LKUP_Stop(), status);
  }
  // This covers every round of the loop: unlike LKUP_Create, these four calls print nothing even
  // when they fail.
  EXPECT_EQ(output(), "");
}

// The three scripted statuses differ, so each result can be matched to its own call in the order
// open, close, insert. The insert's length of 215 is passed on even though its record pointer is
// null.
TEST_F(FileOpsTest, NullArgumentsGoToTheRecordManagerUntouched) {
  requester().script(Answer::with_status(11));
  requester().script(Answer::with_status(3));
  requester().script(Answer::with_status(22));
  EXPECT_EQ(LKUP_Open(nullptr, nullptr), 11);
  EXPECT_EQ(LKUP_Close(nullptr), 3);
  EXPECT_EQ(LKUP_Insert(nullptr, nullptr, 215), 22);
  ASSERT_EQ(requester().calls().size(), 3u);
  EXPECT_EQ(requester().calls()[0].key_buffer, nullptr);
  EXPECT_EQ(requester().calls()[2].data_buffer, nullptr);
  EXPECT_EQ(requester().calls()[2].data_length, 215u);
}

}  // namespace
