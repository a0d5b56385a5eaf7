// lkup_e2e_test.cc - the library's edge cases that need a real record
// manager: liblkup.so calling librecmgr.so, once on files in a scratch
// directory (LMDB) and once on files in a PostgreSQL database.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "lkup.h"
#include "pg_test_server.h"
#include "recmgr.h"

namespace {

// What the process writes to fd 1 while it lives.
class CapturedStdout {
 public:
  CapturedStdout() {
    // Text already buffered belongs to the real stdout, so it must leave before fd 1 is
    // redirected.
    fflush(stdout);
    FILE* f = tmpfile();
    // The duplicate keeps the temporary file alive after fclose, which closes only the stream's
    // own descriptor.
    fd_ = dup(fileno(f));
    fclose(f);
    saved_ = dup(1);
    dup2(fd_, 1);
  }
  ~CapturedStdout() {
    // Flushed while fd 1 still points at the temporary file; after the dup2 the leftovers would
    // reach the real stdout.
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    close(fd_);
  }
  // Returns what was written since the last Take and empties the file, so successive calls see
  // separate output.
  std::string Take() {
    fflush(stdout);
    std::string out;
    char buf[4096];
    lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    if (ftruncate(fd_, 0) != 0) out += "<ftruncate failed>";
    // fd_ and fd 1 share one file offset. Without the rewind the next write would land past the
    // truncated end and leave a gap of NUL bytes before it.
    lseek(fd_, 0, SEEK_SET);
    return out;
  }

 private:
  int fd_ = -1, saved_ = -1;
};

// An entry record: the text of key 0, then from byte 201 the bytes that
// keys 1 (9 bytes) and 2 (10 bytes) read, starting with the kind code.
std::string Entry(const std::string& text, const std::string& from201) {
  std::string r(ENTRY_FIXED_LENGTH, '\0');
  r.replace(0, text.size(), text);
  // Entry("a", "N12345670") puts 'N' at byte 201 and the last '0' at 209; byte 210, the tenth of
  // key 2, stays NUL. from201 may hold at most 14 bytes, or the record grows past 215.
  r.replace(ENTRY_KIND_OFFSET, from201.size(), from201);
  return r;
}

enum class Backend { kLmdb, kPostgres };

const char* Name(Backend b) { return b == Backend::kLmdb ? "lmdb" : "postgresql"; }
std::string BackendName(const ::testing::TestParamInfo<Backend>& info) { return Name(info.param); }
void PrintTo(Backend b, std::ostream* os) { *os << Name(b); }

// Every test runs on both backends: the library must not see a difference.
class LkupE2eTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::kPostgres) {
      RECMGR_USE_PG_TEST_SERVER();
    }
    char templ[] = "/tmp/lkup-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    // Set only once the directory exists: an empty dir_ tells TearDown that there is nothing to
    // undo.
    dir_ = templ;
    file_ = FileName("entry");
    CapturedStdout out;
    // Tests in one process reuse the same database name, so each relies on creation emptying a
    // file left by the one before.
    ASSERT_EQ(LKUP_Create(file_.c_str()), 0);
    EXPECT_EQ(out.Take(), file_ + " created successfully.\n");
    ASSERT_EQ(LKUP_Open(file_.c_str(), &pb_), 0);
  }
  void TearDown() override {
    if (dir_.empty()) return;  // skipped
    // The status is ignored because a test may already have closed the block or stopped the record
    // manager.
    LKUP_Close(&pb_);
    LKUP_Stop();
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  // A file of this test's backend: in the scratch directory, or in the
  // database under a name that no other test process uses.
  std::string FileName(const std::string& base) const {
    if (GetParam() == Backend::kLmdb) return dir_ + "/" + base + ".dat";
    return "postgresql:e2e_" + std::to_string(getpid()) + "_" + base;
  }
  void Insert(const std::string& record) {
    // A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_EQ(LKUP_Insert(&pb_, record.data(), uint32_t(record.size())), 0);
  }
  // Stops at the first NUL, which gives the key 0 text. data_ has one byte more than a read can
  // fill, so a NUL always ends it.
  std::string Text() const { return data_; }
  void ExpectConsistent() {
    char report[300];
    EXPECT_EQ(recmgr_check_file(file_.c_str(), report, sizeof report), 0) << report;
  }

  std::string dir_, file_;
  PositionBlock pb_{};
  char data_[READ_DATA_LENGTH + 1] = {};
};

TEST_P(LkupE2eTest, CaseInsensitiveKeyWithCaseSensitivePrefixFilter) {
  Insert(Entry("Apple", "N"));
  // Key 0 ignores case, so the record manager reaches "Apple" ...
  EXPECT_EQ(LKUP_Find1_first(&pb_, "apple", "N", data_), LOOKUP_MISS);
  // The read fills data_ before the filters judge, so a miss still shows which record was reached.
  EXPECT_EQ(Text(), "Apple");
  // ... and the library's prefix filter, which does not, decides.
  EXPECT_EQ(LKUP_Find1_first(&pb_, "App", "N", data_), LOOKUP_MATCH);
  // Get equal succeeds here too; the miss comes from comparing "APPLE" with the "Apple" written
  // back, not from status 4.
  EXPECT_EQ(LKUP_Find3_first(&pb_, "APPLE", "N", data_), LOOKUP_MISS);
  EXPECT_EQ(LKUP_Find3_first(&pb_, "Apple", "N", data_), LOOKUP_MATCH);
}

TEST_P(LkupE2eTest, DuplicatesOnAllThreeKeys) {
  // Bytes 0-210 equal (so keys 0, 1 and 2), told apart by byte 211.
  for (char tag : {'A', 'B', 'C'}) Insert(Entry("same", std::string("N123456700") + tag));
  ExpectConsistent();
  EXPECT_EQ(LKUP_Find3_first(&pb_, "same", "N", data_), LOOKUP_MATCH);
  EXPECT_EQ(data_[211], 'A');
  EXPECT_EQ(LKUP_Find3_next(&pb_, "same", "N", data_), LOOKUP_MATCH);
  EXPECT_EQ(data_[211], 'B');
  // The parts and the added "0" make "N12345670", the nine bytes of key 1. Get equal starts
  // afresh, so the position Find3_next left does not matter.
  EXPECT_EQ(LKUP_Find4(&pb_, "N", "1234567", data_), LOOKUP_MATCH);
  EXPECT_EQ(data_[211], 'A');  // first in insertion order
  std::string lines;
  {
    CapturedStdout out;
    // The third part and the added "0" make "N123456700", all ten bytes of key 2.
    EXPECT_EQ(LKUP_Find6_first(&pb_, "N", "1234567", "0", data_), LOOKUP_MATCH);
    EXPECT_EQ(data_[211], 'A');
    EXPECT_EQ(LKUP_Find6_next(&pb_, "N", "1234567", "0", data_), LOOKUP_MATCH);
    EXPECT_EQ(data_[211], 'B');
    EXPECT_EQ(LKUP_Find6_next(&pb_, "N", "1234567", "0", data_), LOOKUP_MATCH);
    EXPECT_EQ(data_[211], 'C');
    lines = out.Take();
  }
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;
}

TEST_P(LkupE2eTest, CreationOverAnExistingFileLeavesItEmpty) {
  Insert(Entry("old", "N"));
  // Creation is refused while a block has the file open, so the block is closed first.
  ASSERT_EQ(LKUP_Close(&pb_), 0);
  CapturedStdout out;
  EXPECT_EQ(LKUP_Create(file_.c_str()), 0);
  EXPECT_EQ(out.Take(), file_ + " created successfully.\n");
  ASSERT_EQ(LKUP_Open(file_.c_str(), &pb_), 0);
  // An empty key is a prefix of everything and the kind would fit, so a surviving "old" would
  // match; status 9 shows that no record is left.
  EXPECT_EQ(LKUP_Find1_first(&pb_, "", "N", data_), LOOKUP_FAILURE);
  EXPECT_EQ(out.Take(),
            "*** \x8c\x9f\x8d\xf5\x82\x50\x81\x40"
            "ERROR rc=[9]***\n");
}

TEST_P(LkupE2eTest, CreationOfAnOpenFileIsRefusedAndChangesNothing) {
  Insert(Entry("kept", "N"));
  CapturedStdout out;
  LKUP_Create(file_.c_str());
  EXPECT_EQ(out.Take(), "Error creating " + file_ + ". status = 85\n");
  // The block opened in SetUp must still work after the refusal, and the record must still be
  // there.
  EXPECT_EQ(LKUP_Find3_first(&pb_, "kept", "N", data_), LOOKUP_MATCH);
}

TEST_P(LkupE2eTest, Find3NextAtTheEndOfTheKeyPath) {
  Insert(Entry("last", "N"));
  ASSERT_EQ(LKUP_Find3_first(&pb_, "last", "N", data_), LOOKUP_MATCH);
  CapturedStdout out;
  // Only status 4 counts as a miss for Find3; running off the end gives 9, hence a failure and a
  // line.
  EXPECT_EQ(LKUP_Find3_next(&pb_, "last", "N", data_), LOOKUP_FAILURE);
  EXPECT_EQ(out.Take(),
            "*** \x8c\x9f\x8d\xf5\x82\x52\x81\x40"
            "ERROR rc=[9]***\n");
  // Find1_next is silent about it.
  EXPECT_EQ(LKUP_Find1_next(&pb_, "last", "N", data_), LOOKUP_FAILURE);
  EXPECT_EQ(out.Take(), "");
}

TEST_P(LkupE2eTest, Find6TracesAKey2Mismatch) {
  Insert(Entry("a", "N12345670"));
  Insert(Entry("b", "N12345679"));
  CapturedStdout out;
  // With an empty third part the key is "N12345670", nine bytes; the tenth is NUL in both buffers,
  // so the texts are equal.
  EXPECT_EQ(LKUP_Find6_first(&pb_, "N", "1234567", "", data_), LOOKUP_MATCH);
  EXPECT_EQ(out.Take(),
            "*** \x8c\x9f\x8d\xf5\x82\x55= [N12345670] [N12345670], "
            "\x8c\xa9\x82\xc2\x82\xa9\x82\xc1\x82\xbd\x82\xe6 ***\n");
  // Get next does not look for the key; it steps to "N12345679". The trace is written before the
  // verdict is returned, so a miss is traced with the same words as a match.
  EXPECT_EQ(LKUP_Find6_next(&pb_, "N", "1234567", "", data_), LOOKUP_MISS);
  EXPECT_EQ(out.Take(),
            "*** \x8c\x9f\x8d\xf5\x82\x55=[N12345670] [N12345679], "
            "\x8c\xa9\x82\xc2\x82\xa9\x82\xc1\x82\xbd\x82\xe6 ***\n");
  EXPECT_EQ(Text(), "b");
}

TEST_P(LkupE2eTest, KindMismatchStillMovesTheBlock) {
  Insert(Entry("aa", "X"));
  Insert(Entry("ab", "N"));
  // "aa" passes the prefix filter but has kind 'X'. A caller that walks a prefix must therefore go
  // on after a miss, as the next call does.
  EXPECT_EQ(LKUP_Find1_first(&pb_, "a", "N", data_), LOOKUP_MISS);
  EXPECT_EQ(Text(), "aa");
  EXPECT_EQ(LKUP_Find1_next(&pb_, "a", "N", data_), LOOKUP_MATCH);
  EXPECT_EQ(Text(), "ab");
}

TEST_P(LkupE2eTest, OpenOfAMissingFileAndCloseOfABlockNotOpen) {
  PositionBlock other{};
  EXPECT_EQ(LKUP_Open(FileName("missing").c_str(), &other), RM_STATUS_FILE_NOT_FOUND);
  EXPECT_EQ(LKUP_Close(&other), RM_STATUS_FILE_NOT_OPEN);
  EXPECT_EQ(LKUP_Close(&pb_), 0);
  EXPECT_EQ(LKUP_Close(&pb_), RM_STATUS_FILE_NOT_OPEN);
}

TEST_P(LkupE2eTest, ShiftJisSecondBytesAreNeverFolded) {
  const std::string a = "\x83\x41", di = "\x83\x61";  // katakana a, di
  // The second bytes are ASCII 'a' and 'A'. If they were folded, both keys would be equal and the
  // first inserted would be found for either, so di goes in first to expose it.
  Insert(Entry(di, "N"));
  Insert(Entry(a, "N"));
  EXPECT_EQ(LKUP_Find3_first(&pb_, a.c_str(), "N", data_), LOOKUP_MATCH);
  EXPECT_EQ(Text(), a);
  EXPECT_EQ(LKUP_Find3_first(&pb_, di.c_str(), "N", data_), LOOKUP_MATCH);
  EXPECT_EQ(Text(), di);
  std::string line;
  {
    CapturedStdout out;
    // di sorts after a, so nothing follows it. With folded keys the step would reach a and give a
    // miss instead of a failure.
    EXPECT_EQ(LKUP_Find3_next(&pb_, di.c_str(), "N", data_), LOOKUP_FAILURE);
    line = out.Take();
  }
  EXPECT_EQ(line,
            "*** \x8c\x9f\x8d\xf5\x82\x52\x81\x40"
            "ERROR rc=[9]***\n");
  ExpectConsistent();
}

TEST_P(LkupE2eTest, StopClosesEveryBlock) {
  PositionBlock second{};
  ASSERT_EQ(LKUP_Open(file_.c_str(), &second), 0);
  EXPECT_EQ(LKUP_Stop(), 0);
  // The temporary record lives until the whole call has finished, so its data pointer stays valid.
  // Neither block was closed by hand, so both statuses come from the stop.
  EXPECT_EQ(LKUP_Insert(&second, Entry("x", "N").data(), ENTRY_FIXED_LENGTH),
            RM_STATUS_FILE_NOT_OPEN);
  EXPECT_EQ(LKUP_Close(&pb_), RM_STATUS_FILE_NOT_OPEN);
}

INSTANTIATE_TEST_SUITE_P(Backends, LkupE2eTest,
                         ::testing::Values(Backend::kLmdb, Backend::kPostgres), BackendName);

}  // namespace
