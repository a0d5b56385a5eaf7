// The gateway: length widening and write-back, key length 255, key number
// as 8 bits, and the two forwarders.
#include "record_manager/record_manager.h"
#include "test_support.h"

namespace {

using GatewayTest = RequesterTest;

// The caller's 16-bit length goes out as a 32-bit word and comes back cut to 16 bits: 7 is sent as
// 7, and the answer 0x12345 is stored as 0x2345. The key number -2 must keep its sign on the way.
TEST_F(GatewayTest, WidensTheLengthAndStoresBackItsLow16Bits) {
  PositionBlock block;
  char data[8] = "abcdefg";
  char key[KEY_BUFFER_SIZE] = "k";
  uint16_t length = 7;
  Answer answer = Answer::with_status(-3);
  answer.has_data_length = true;
  answer.data_length = 0x12345;
  requester().script(answer);

  int16_t status = lkup::record_manager_call(9, &block, data, &length, key, -2);

  EXPECT_EQ(status, -3);
  EXPECT_EQ(length, 0x2345);
  const Call& call = only_call();
  EXPECT_EQ(call.entry, Call::kBtrcall);
  EXPECT_EQ(call.operation, 9);
  EXPECT_EQ(call.position_block, &block);
  EXPECT_EQ(call.data_buffer, data);
  EXPECT_TRUE(call.data_length_given);
  EXPECT_EQ(call.data_length, 7u);
  EXPECT_EQ(call.key_buffer, key);
  EXPECT_EQ(call.key_length, 255);
  EXPECT_EQ(call.key_number, -2);
}

// The record manager is still given a length word, holding 0, when the caller has none. The 99 it
// answers with has nowhere to go, so the gateway must skip the write-back rather than store
// through the null pointer.
TEST_F(GatewayTest, NullLengthOffersZeroThroughAWordOfItsOwn) {
  Answer answer;
  answer.has_data_length = true;
  answer.data_length = 99;
  requester().script(answer);

  EXPECT_EQ(lkup::record_manager_call(1, nullptr, nullptr, nullptr, nullptr, 0), 0);

  const Call& call = only_call();
  EXPECT_TRUE(call.data_length_given);
  EXPECT_EQ(call.data_length, 0u);
}

TEST_F(GatewayTest, ForwardersReachTheirEntryPoints) {
  PositionBlock block;
  char client[16] = {};
  uint16_t length = 3925;
  // Answers are used in call order: 4 goes to record_manager_call_id and -1 to
  // record_manager_shell_init.
  requester().script(Answer::with_status(4));
  requester().script(Answer::with_status(-1));

  EXPECT_EQ(lkup::record_manager_call_id(6, &block, nullptr, &length, nullptr, 2, client), 4);
  EXPECT_EQ(lkup::record_manager_shell_init(client), -1);

  ASSERT_EQ(requester().calls().size(), 2u);
  const Call& id = requester().calls()[0];
  EXPECT_EQ(id.entry, Call::kBtrcallId);
  EXPECT_EQ(id.operation, 6);
  EXPECT_EQ(id.data_length, 3925u);
  // The caller passes no key length to the forwarder, which has to supply the 255 itself.
  EXPECT_EQ(id.key_length, 255);
  EXPECT_EQ(id.key_number, 2);
  EXPECT_EQ(id.client_id, client);
  EXPECT_EQ(requester().calls()[1].entry, Call::kShellInit);
  EXPECT_EQ(requester().calls()[1].client_id, client);
}

}  // namespace
