// pg_no_libpq_test.cc - librecmgr.so loads libpq only for postgresql: files.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "test_util.h"

namespace {

using namespace recmgr_test;

bool LibpqMapped() {
  void* h = dlopen("libpq.so.5", RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

TEST(PgNoLibpq, LmdbFilesDoNotLoadIt) {
  ASSERT_FALSE(LibpqMapped());
  ScratchDir dir;
  std::string file = dir.File("words.dat");
  ASSERT_EQ(Create(file, EntryFileBlock()), 0);
  unsigned char pb[RM_POSITION_BLOCK_SIZE] = {};
  ASSERT_EQ(Open(file, pb), 0);
  auto r = Record(215, "word");
  EXPECT_EQ(Insert(pb, r.data(), uint32_t(r.size())), 0);
  EXPECT_EQ(Close(pb), 0);
  EXPECT_FALSE(LibpqMapped());
}

// RECMGR_LIBPQ is read once, when the first postgresql: file is used; each
// test runs in a process of its own under CTest.  With no server either
// way the status alone would not tell, so the test also checks that no
// libpq was mapped.
TEST(PgNoLibpq, MissingLibraryGivesInactive) {
  ASSERT_EQ(setenv("RECMGR_LIBPQ", "/nonexistent/libpq.so.5", 1), 0);
  EXPECT_EQ(Create("postgresql:no_libpq", EntryFileBlock()), RM_STATUS_INACTIVE);
  unsigned char pb[RM_POSITION_BLOCK_SIZE] = {};
  EXPECT_EQ(Open("postgresql:no_libpq", pb), RM_STATUS_INACTIVE);
  EXPECT_EQ(Open("postgresql:no_libpq", pb), RM_STATUS_INACTIVE);
  EXPECT_FALSE(LibpqMapped());
}

}  // namespace
