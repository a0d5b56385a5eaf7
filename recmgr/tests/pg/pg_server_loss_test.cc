// A server that goes away and comes back: calls give 20 (record manager
// inactive) while it is away and work again, on the same position block,
// once it is back.  The test runs a server of its own, which it stops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pg_test_server.h"
#include "recmgr.h"

namespace {

const char kFile[] = "postgresql:server_loss";

class PgServerLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("RECMGR_PG_TEST")) {
      GTEST_SKIP() << "no PostgreSQL server binaries to start a server with";
    }
    dir_ = "/tmp/recmgr-pg-loss-" + std::to_string(getpid());
    ASSERT_EQ(Server("start"), 0);
    setenv("RECMGR_PG_TEST", dir_.c_str(), 1);
    std::string why;
    ASSERT_EQ(recmgr_test::UsePgTestServer(&why), recmgr_test::PgServer::kReady) << why;
  }
  void TearDown() override {
    if (!dir_.empty()) Server("stop");
  }
  int Server(const char* what) {
    std::string cmd = std::string("bash '") + RECMGR_PG_SERVER_SCRIPT + "' " + what + " '" + dir_ +
                      "' >/dev/null";
    return std::system(cmd.c_str());
  }

  std::string dir_;
};

struct Block {
  uint8_t pb[RM_POSITION_BLOCK_SIZE] = {};
  uint8_t key[255] = {};
  uint8_t data[512] = {};
  uint32_t length = 0;
  int16_t Call(uint16_t op, int8_t key_number, uint32_t length_in) {
    length = length_in;
    return BTRCALL(op, pb, data, &length, key, sizeof key, key_number);
  }
  int16_t Insert(char c) {
    std::memset(data, 0, 16);
    data[0] = static_cast<uint8_t>(c);
    return Call(RM_OP_INSERT, 0, 16);
  }
  int16_t GetEqual(char c) {
    std::memset(key, 0, sizeof key);
    key[0] = static_cast<uint8_t>(c);
    return Call(RM_OP_GET_EQUAL, 0, sizeof data);
  }
};

TEST_F(PgServerLoss, CallsGiveInactiveWhileTheServerIsAwayAndWorkAfter) {
  // A file of 16-byte records with one 4-byte key with duplicates.
  std::vector<uint8_t> spec(32, 0);
  spec[0] = 16;
  spec[3] = 4096 >> 8;
  spec[4] = 1;
  spec[16] = 1;
  spec[18] = 4;
  spec[20] = 1;
  Block f;
  std::memcpy(f.key, kFile, sizeof kFile);
  std::memcpy(f.data, spec.data(), spec.size());
  ASSERT_EQ(f.Call(RM_OP_CREATE, RM_CREATE_REPLACE, 32), 0);
  std::memcpy(f.key, kFile, sizeof kFile);
  ASSERT_EQ(f.Call(RM_OP_OPEN, RM_OPEN_NORMAL, sizeof f.data), 0);
  ASSERT_EQ(f.Insert('a'), 0);
  ASSERT_EQ(f.GetEqual('a'), 0);

  ASSERT_EQ(Server("down"), 0);
  EXPECT_EQ(f.GetEqual('a'), RM_STATUS_INACTIVE);
  EXPECT_EQ(f.Insert('b'), RM_STATUS_INACTIVE);
  Block other;
  std::memcpy(other.key, kFile, sizeof kFile);
  EXPECT_EQ(other.Call(RM_OP_OPEN, RM_OPEN_NORMAL, sizeof other.data), RM_STATUS_INACTIVE);

  ASSERT_EQ(Server("up"), 0);
  EXPECT_EQ(f.GetEqual('a'), 0);
  EXPECT_EQ(f.Insert('c'), 0);
  ASSERT_EQ(f.GetEqual('a'), 0);
  EXPECT_EQ(f.Call(RM_OP_GET_NEXT, 0, sizeof f.data), 0);
  EXPECT_EQ(f.data[0], 'c');  // the insert refused while away is not there
  EXPECT_EQ(f.Call(RM_OP_GET_NEXT, 0, sizeof f.data), RM_STATUS_END_OF_FILE);
  EXPECT_EQ(f.Call(RM_OP_CLOSE, 0, 0), 0);
}

}  // namespace
