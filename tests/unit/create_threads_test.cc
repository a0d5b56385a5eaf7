// Creations on several threads at once each send the entry file's
// specification intact: the block is the call's own, so a record manager
// that scribbles over one block cannot disturb another creation.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "entry_creation_block.h"
#include "lkup.h"

namespace {

std::atomic<int> g_bad_blocks{0};
unsigned char g_expected[FILE_CREATE_SPEC_SIZE];

}  // namespace

// This program's own requester: checks the block it is handed, then
// scribbles over it as a careless record manager might.
extern "C" int16_t BTRCALL(uint16_t, void*, void* data, uint32_t* length, void*, uint8_t, int8_t) {
  if (*length != FILE_CREATE_SPEC_SIZE || memcmp(data, g_expected, sizeof g_expected) != 0)
    ++g_bad_blocks;
  memset(data, 0x7F, *length);
  return 0;
}
extern "C" int16_t BTRCALLID(uint16_t, void*, void*, uint32_t*, void*, uint8_t, int8_t, void*) {
  return 1;
}
extern "C" int16_t WBRQSHELLINIT(void*) { return 1; }

TEST(CreateThreadsTest, ConcurrentCreationsEachSendTheWholeSpecification) {
  const std::vector<uint8_t> block = lkup_test::EntryCreationBlock();
  memcpy(g_expected, block.data(), sizeof g_expected);
  ASSERT_NE(freopen("/dev/null", "w", stdout), nullptr);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) LKUP_Create("t.ent");
    });
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(g_bad_blocks.load(), 0);
}
