// behaviour_test.cc - what the operations do on real files: order and
// folding, duplicates, positions, buffers, statistics, compression,
// transactions, creation and read-only use, on every backend; what only an
// LMDB file shows (its directory, its storage figures, damage done with
// LMDB's own tools) on LMDB alone.
#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "backends.h"
#include "test_util.h"

namespace {

using namespace recmgr_test;

// Drives the record manager through its public calls and checks the statuses, the order of records
// and the exact bytes left in the caller's buffers. SetUp makes a fresh file but leaves it closed,
// so a test opens it into a position block before it inserts or reads. Read and Next share data_,
// key_ and len_, and Text and KeyText show what the latest of those calls left there. TearDown
// stops the client, which ends what a test left open.
class RecmgrTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // This comes before Create because a PostgreSQL file is made on the test server, which has to
    // be available first.
    RECMGR_USE_BACKEND(GetParam());
    ASSERT_EQ(Create(file_, EntryFileBlock()), 0);
  }
  void TearDown() override {
    uint32_t n = 0;
    // Tests may end with blocks still open, also after a failed assertion. TearDown runs before
    // the members are destroyed, so pb_ and the scratch directory still exist when the stop closes
    // them.
    BTRCALL(RM_OP_STOP, nullptr, nullptr, &n, nullptr, 0, 0);
  }

  // An entry record: text, kind byte, then key-1/key-2 bytes.
  static std::vector<uint8_t> Entry(const std::string& text, const std::string& k12,
                                    size_t length = 215) {
    std::vector<uint8_t> r = Record(length, text);
    // Offset 201 is position 202 in the file's specification, where key 1 (9 bytes) and key 2 (10
    // bytes) both begin; key 0 covers offsets 0 to 200. The copy is unchecked: in a record of 215
    // bytes, k12 has room for 14.
    std::memcpy(r.data() + 201, k12.data(), k12.size());
    return r;
  }

  int16_t Read(uint16_t op, void* pb, int8_t key_number, const std::string& key,
               uint32_t room = 3925) {
    // Clearing first pads the search key with NULs and wipes what an earlier call returned.
    // Without it, a search for "b" after a read that gave back "apple" would look for "bpple".
    std::memset(key_, 0, sizeof key_);
    std::memcpy(key_, key.data(), key.size());
    len_ = room;
    return BTRCALL(op, pb, data_, &len_, key_, 255, key_number);
  }
  int16_t Next(void* pb, int8_t key_number = 0, uint32_t room = 3925) {
    // len_ carries the room in and the record's length out, so it is set again before the call.
    // Left at 215 by a short record, it would make a following record of 1000 bytes fail for want
    // of room.
    len_ = room;
    return BTRCALL(RM_OP_GET_NEXT, pb, data_, &len_, key_, 255, key_number);
  }
  // Stops at the first NUL, so the padding of the key field drops out of comparisons; the same
  // holds for Text.
  std::string KeyText() const { return reinterpret_cast<const char*>(key_); }
  std::string Text() const { return reinterpret_cast<const char*>(data_); }

  // Texts along key 0 from the first record.
  std::vector<std::string> Walk(void* pb, int8_t key_number = 0) {
    std::vector<std::string> out;
    // A status other than 0 ends the loop, be it the end of the file or a failure, so a walk cut
    // short shows up as texts missing from the list. The texts come from the record, whichever key
    // is walked.
    for (int16_t s = Read(RM_OP_GET_GREATER_OR_EQUAL, pb, key_number, ""); s == 0;
         s = Next(pb, key_number))
      out.push_back(Text());
    return out;
  }

  // The order of these members matters, since they are initialised as declared: dir_ refers into
  // names_, and file_ is named by it.
  FileNames names_{GetParam()};
  const ScratchDir& dir_ = names_.dir();
  std::string file_ = names_("entry");
  unsigned char pb_[RM_POSITION_BLOCK_SIZE] = {};
  // Larger than the usual room of 3925 bytes, so the tests can look at bytes beyond the room they
  // offered.
  unsigned char data_[4000] = {};
  unsigned char key_[300] = {};
  uint32_t len_ = 0;
};

// What only an LMDB file shows.
class RecmgrLmdbTest : public RecmgrTest {};

TEST_P(RecmgrTest, CaseInsensitiveKeyFoldsAsciiOnly) {
  ASSERT_EQ(Open(file_, pb_), 0);
  // The second bytes, 0x41 and 0x61, are also the ASCII codes of A and a. A fold that went byte by
  // byte would make the two characters one key.
  const std::string a = "\x83\x41", di = "\x83\x61";  // katakana a, di
  for (const std::string& t : {std::string("Apple"), std::string("apple"), a, di})
    ASSERT_EQ(Insert(pb_, Entry(t, "N").data(), 215), 0);
  ASSERT_EQ(Read(RM_OP_GET_EQUAL, pb_, 0, "APPLE"), 0);
  EXPECT_EQ(KeyText(), "Apple");  // the stored bytes, not the folded ones
  ASSERT_EQ(Next(pb_), 0);
  EXPECT_EQ(KeyText(), "apple");
  // Were the two characters folded together, this would find a, which was inserted first, and not
  // di.
  ASSERT_EQ(Read(RM_OP_GET_EQUAL, pb_, 0, di), 0);
  EXPECT_EQ(Text(), di);
  ASSERT_EQ(Next(pb_), RM_STATUS_END_OF_FILE);
  ASSERT_EQ(Read(RM_OP_GET_EQUAL, pb_, 0, a), 0);
  EXPECT_EQ(Text(), a);
  ASSERT_EQ(Next(pb_), 0);
  EXPECT_EQ(Text(), di);
  // Keys 1 and 2 keep letter case.
  ASSERT_EQ(Insert(pb_, Entry("x", "abc").data(), 215), 0);
  EXPECT_EQ(Read(RM_OP_GET_EQUAL, pb_, 1, "ABC"), RM_STATUS_KEY_NOT_FOUND);
  EXPECT_EQ(Read(RM_OP_GET_EQUAL, pb_, 1, "abc"), 0);
}

TEST_P(RecmgrTest, KeysCompareAsUnsignedFixedLengthBytes) {
  ASSERT_EQ(Open(file_, pb_), 0);
  for (const char* t : {"b", "\xe0\x40", "a", "ab", "a\x01", "\x7f", "\x80"})
    ASSERT_EQ(Insert(pb_, Entry(t, "N").data(), 215), 0);
  // Compared as signed bytes, "\x80" and "\xe0\x40" would come before "a". Padding counts as NUL,
  // which puts "a" ahead of "a\x01"; blank padding (0x20) would reverse those two.
  EXPECT_EQ(Walk(pb_),
            (std::vector<std::string>{"a", "a\x01", "ab", "b", "\x7f", "\x80", "\xe0\x40"}));
  // No key is "aa"; it falls between "a\x01" and "ab", so the read lands on the next one up.
  ASSERT_EQ(Read(RM_OP_GET_GREATER_OR_EQUAL, pb_, 0, "aa"), 0);
  EXPECT_EQ(Text(), "ab");
}

TEST_P(RecmgrTest, DuplicatesKeepInsertionOrderAlongEveryKey) {
  ASSERT_EQ(Open(file_, pb_), 0);
  // Same key 0 (ignoring case), same key 1 and key 2, told apart by byte 211.
  for (char tag : {'3', '1', '4', '1', '5'}) {
    auto r = Entry(tag == '4' ? "Same" : "same", "N12345670");
    // Key 2 ends at offset 210, so the tag at 211 is outside all three keys and cannot influence
    // the order it reveals.
    r[211] = uint8_t(tag);
    ASSERT_EQ(Insert(pb_, r.data(), 215), 0);
  }
  for (int8_t k : {0, 1, 2}) {
    std::string tags;
    int16_t s = Read(RM_OP_GET_EQUAL, pb_, k, k == 0 ? "SAME" : "N12345670");
    // The expected string is the order of insertion. Tag 4, whose text is "Same", keeps its place
    // along key 0 because the case of its first letter is folded away.
    for (; s == 0; s = Next(pb_, k)) tags += char(data_[211]);
    EXPECT_EQ(s, RM_STATUS_END_OF_FILE);
    EXPECT_EQ(tags, "31415") << "key " << int(k);
  }
}

TEST_P(RecmgrTest, InsertStandsOnTheNewRecordAndReturnsItsKey) {
  ASSERT_EQ(Open(file_, pb_), 0);
  for (const char* t : {"a", "c"}) ASSERT_EQ(Insert(pb_, Entry(t, "N").data(), 215), 0);
  unsigned char kb[300];
  // The filler shows how far the call writes: key 1 has 9 bytes, so kb[0] to kb[8] change and
  // kb[9] must not.
  std::memset(kb, 0xEE, sizeof kb);
  uint32_t n = 215;
  auto r = Entry("b", "Z12345678");
  ASSERT_EQ(BTRCALL(RM_OP_INSERT, pb_, r.data(), &n, kb, 255, 1), 0);
  EXPECT_EQ(std::memcmp(kb, "Z12345678", 9), 0);
  EXPECT_EQ(kb[9], 0xEE);  // nothing past the key
  // The insert named key 1, and there "Z12345678" sorts after both "N" entries, so nothing
  // follows. Along key 0 the same record has "c" after it, as the next reads show.
  ASSERT_EQ(Next(pb_, 1), RM_STATUS_END_OF_FILE);
  ASSERT_EQ(Read(RM_OP_GET_EQUAL, pb_, 0, "b"), 0);
  ASSERT_EQ(Next(pb_), 0);
  EXPECT_EQ(Text(), "c");
}

TEST_P(RecmgrTest, ReadFillsExactlyTheKeyAndTheRecord) {
  ASSERT_EQ(Open(file_, pb_), 0);
  auto r = Entry("word", "N1234567", 300);
  // A mark on the last byte, so that a record cut or padded at its end would not compare equal.
  r[299] = 'Z';
  ASSERT_EQ(Insert(pb_, r.data(), 300), 0);
  std::memset(key_, 0xEE, sizeof key_);
  std::memset(data_, 0xEE, sizeof data_);
  std::memcpy(key_, "WORD", 4);
  // The key is laid out by hand because Read would clear the whole of key_ and with it the filler.
  // Four letters and 197 NULs make key 0's 201 bytes, which leaves key_[201] as the first byte
  // that must stay untouched.
  std::memset(key_ + 4, 0, 197);
  len_ = 3925;
  ASSERT_EQ(BTRCALL(RM_OP_GET_EQUAL, pb_, data_, &len_, key_, 255, 0), 0);
  EXPECT_EQ(len_, 300u);
  EXPECT_EQ(std::memcmp(data_, r.data(), 300), 0);
  EXPECT_EQ(data_[300], 0xEE);
  EXPECT_EQ(KeyText(), "word");
  EXPECT_EQ(key_[201], 0xEE);
}

TEST_P(RecmgrTest, FailedReadKeepsThePosition) {
  ASSERT_EQ(Open(file_, pb_), 0);
  auto big = Entry("b", "N", 1000);
  ASSERT_EQ(Insert(pb_, Entry("a", "N").data(), 215), 0);
  ASSERT_EQ(Insert(pb_, big.data(), 1000), 0);
  ASSERT_EQ(Insert(pb_, Entry("c", "N").data(), 215), 0);
  ASSERT_EQ(Read(RM_OP_GET_EQUAL, pb_, 0, "a"), 0);
  std::memset(data_, 0xEE, sizeof data_);
  // The record needs 1000 bytes and gets 500: the call fails, yet it delivers the part that fits
  // and leaves len_ at the room offered.
  ASSERT_EQ(Next(pb_, 0, 500), RM_STATUS_DATA_BUFFER_LENGTH);
  EXPECT_EQ(len_, 500u);
  EXPECT_EQ(Text(), "b");      // as much as fits
  EXPECT_EQ(data_[500], 0xEE);  // and nothing past it
  EXPECT_EQ(Read(RM_OP_GET_EQUAL, pb_, 0, "zz"), RM_STATUS_KEY_NOT_FOUND);
  // Both failures, the short buffer and the missing key, must have left the position on "a", so
  // the next record is still "b", now read with enough room.
  ASSERT_EQ(Next(pb_), 0);
  EXPECT_EQ(Text(), "b");
  EXPECT_EQ(len_, 1000u);
  // A failed get next right after another: the read goes from the
  // position, not from where the last read went.
  ASSERT_EQ(Next(pb_, 0, 100), RM_STATUS_DATA_BUFFER_LENGTH);
  EXPECT_EQ(Text(), "c");
  ASSERT_EQ(Read(RM_OP_GET_EQUAL, pb_, 0, "a"), 0);
  ASSERT_EQ(Next(pb_, 0, 500), RM_STATUS_DATA_BUFFER_LENGTH);
  // Had the failed read moved the position on to "b", this call would return "c".
  ASSERT_EQ(Next(pb_), 0);
  EXPECT_EQ(Text(), "b");
}

TEST_P(RecmgrTest, NextSeesLaterInsertsByOthers) {
  unsigned char other[RM_POSITION_BLOCK_SIZE];
  ASSERT_EQ(Open(file_, pb_), 0);
  ASSERT_EQ(Open(file_, other), 0);
  ASSERT_EQ(Insert(pb_, Entry("a", "N").data(), 215), 0);
  ASSERT_EQ(Insert(pb_, Entry("c", "N").data(), 215), 0);
  ASSERT_EQ(Read(RM_OP_GET_EQUAL, pb_, 0, "a"), 0);
  ASSERT_EQ(Insert(other, Entry("b", "N").data(), 215), 0);
  // "A" folds to the same key as "a" and was inserted later, so it belongs directly after it. The
  // order along key 0 is now a, A, b, c, though only "c" followed "a" when the position was taken.
  ASSERT_EQ(Insert(other, Entry("A", "N").data(), 215), 0);
  ASSERT_EQ(Next(pb_), 0);
  EXPECT_EQ(Text(), "A");
  ASSERT_EQ(Next(pb_), 0);
  EXPECT_EQ(Text(), "b");
}

TEST_P(RecmgrTest, CompressedRecordsComeBackWhole) {
  ASSERT_EQ(Open(file_, pb_), 0);
  // The fixed seed gives the same records on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  std::vector<std::vector<uint8_t>> records;
  for (int i = 0; i < 50; ++i) {
    // Numbers from 1000 to 1049 have equal width, so key order is insertion order and the walk can
    // be compared by index. The length is at most 215 + 2999 = 3214 bytes, within the room Read
    // offers.
    auto r = Entry("w" + std::to_string(1000 + i), "N", 215 + rng() % 3000);
    // About three bytes in four are NUL, which mixes short runs of NULs with single other bytes
    // and so works both kinds of token in the encoding.
    for (size_t j = 215; j < r.size(); ++j) r[j] = rng() % 4 ? 0 : uint8_t(rng());
    records.push_back(r);
    ASSERT_EQ(Insert(pb_, r.data(), uint32_t(r.size())), 0);
  }
  size_t i = 0;
  for (int16_t s = Read(RM_OP_GET_GREATER_OR_EQUAL, pb_, 0, ""); s == 0; s = Next(pb_), ++i) {
    ASSERT_LT(i, records.size());
    ASSERT_EQ(len_, records[i].size());
    EXPECT_EQ(std::memcmp(data_, records[i].data(), len_), 0);
  }
  // Comparing inside the loop cannot notice a walk that stopped early; the count does.
  EXPECT_EQ(i, records.size());
  char report[200];
  EXPECT_EQ(recmgr_check_file(file_.c_str(), report, sizeof report), 0) << report;
}

TEST_P(RecmgrTest, StatReportsTheSpecificationAsCreated) {
  ASSERT_EQ(Open(file_, pb_), 0);
  for (int i = 0; i < 70000 / 1000; ++i)
    ASSERT_EQ(Insert(pb_, Entry("r" + std::to_string(i), "N").data(), 215), 0);
  uint8_t buf[200];
  std::memset(buf, 0xEE, sizeof buf);
  uint32_t n = sizeof buf;
  ASSERT_EQ(BTRCALL(RM_OP_STAT, pb_, buf, &n, key_, 255, 0), 0);
  // 16 bytes for the file, 16 for each of its three keys and 16 more at the end make 80, so
  // buf[80] is the first byte the call must leave alone.
  EXPECT_EQ(n, 16u + 3 * 16 + 16);
  auto u16 = [&](size_t at) { return buf[at] | (buf[at + 1] << 8); };
  EXPECT_EQ(u16(0), 215);
  EXPECT_EQ(u16(2), 4096);
  EXPECT_EQ(u16(4), 3);
  // The record count is 32 bits wide, put together from its low half at 6 and its high half at 8;
  // the loop above inserted 70000 / 1000 = 70 records.
  EXPECT_EQ(u16(6) | (u16(8) << 16), 70);
  EXPECT_EQ(u16(10), 0x0009);
  // The first two numbers are position and length. Positions count from 1, so 202 is the offset
  // 201 that Entry writes to.
  const int keys[3][3] = {{1, 201, 0x0501}, {202, 9, 0x0101}, {202, 10, 0x0101}};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(u16(16 + 16 * k), keys[k][0]);
    EXPECT_EQ(u16(18 + 16 * k), keys[k][1]);
    EXPECT_EQ(u16(20 + 16 * k), keys[k][2]);
  }
  for (int i = 64; i < 80; ++i) EXPECT_EQ(buf[i], 0) << i;
  EXPECT_EQ(buf[80], 0xEE);
}

TEST_P(RecmgrTest, TransactionsCommitOrAbortTogether) {
  // Named by a path and not through names_, so with the PostgreSQL backend the one transaction
  // spans two kinds of storage.
  const std::string second = dir_.File("second.dat");
  ASSERT_EQ(Create(second, EntryFileBlock()), 0);
  unsigned char pb2[RM_POSITION_BLOCK_SIZE];
  ASSERT_EQ(Open(file_, pb_), 0);
  ASSERT_EQ(Open(second, pb2), 0);
  uint32_t n = 0;
  // No position block is passed: the transaction belongs to the client and covers its inserts
  // through both blocks.
  ASSERT_EQ(BTRCALL(RM_OP_BEGIN_TRANSACTION, nullptr, nullptr, &n, nullptr, 0, 0), 0);
  ASSERT_EQ(Insert(pb_, Entry("kept", "N").data(), 215), 0);
  ASSERT_EQ(Insert(pb2, Entry("kept2", "N").data(), 215), 0);
  ASSERT_EQ(Read(RM_OP_GET_EQUAL, pb_, 0, "kept"), 0);  // its own inserts
  ASSERT_EQ(BTRCALL(RM_OP_END_TRANSACTION, nullptr, nullptr, &n, nullptr, 0, 0), 0);
  ASSERT_EQ(BTRCALL(RM_OP_BEGIN_TRANSACTION, nullptr, nullptr, &n, nullptr, 0, 0), 0);
  ASSERT_EQ(Insert(pb_, Entry("lost", "N").data(), 215), 0);
  ASSERT_EQ(Insert(pb2, Entry("lost2", "N").data(), 215), 0);
  // Read through this transaction, not through cursors of the last one.
  ASSERT_EQ(Read(RM_OP_GET_EQUAL, pb_, 0, "lost"), 0);
  ASSERT_EQ(Read(RM_OP_GET_EQUAL, pb_, 0, "kept"), 0);
  ASSERT_EQ(BTRCALL(RM_OP_ABORT_TRANSACTION, nullptr, nullptr, &n, nullptr, 0, 0), 0);
  EXPECT_EQ(Walk(pb_), std::vector<std::string>{"kept"});
  EXPECT_EQ(Walk(pb2), std::vector<std::string>{"kept2"});
  // A read that stood on an aborted record moves on from where it was.
  EXPECT_EQ(Read(RM_OP_GET_EQUAL, pb_, 0, "lost"), RM_STATUS_KEY_NOT_FOUND);
}

TEST_P(RecmgrTest, ClientsOfBtrcallidAreSeparate) {
  uint8_t a[16] = {1}, b[16] = {2};
  unsigned char pa[RM_POSITION_BLOCK_SIZE], pbb[RM_POSITION_BLOCK_SIZE];
  std::string name = file_;
  uint32_t n = 10;
  char scratch[10];
  ASSERT_EQ(BTRCALLID(RM_OP_OPEN, pa, scratch, &n, &name[0], 255, 0, a), 0);
  ASSERT_EQ(BTRCALLID(RM_OP_OPEN, pbb, scratch, &n, &name[0], 255, 0, b), 0);
  ASSERT_EQ(BTRCALLID(RM_OP_BEGIN_TRANSACTION, nullptr, nullptr, &n, nullptr, 0, 0, a), 0);
  // Client a's transaction is open, but neither client b nor the caller of plain BTRCALL, a client
  // of its own, may end it.
  EXPECT_EQ(BTRCALLID(RM_OP_END_TRANSACTION, nullptr, nullptr, &n, nullptr, 0, 0, b),
            RM_STATUS_NO_TRANSACTION);
  EXPECT_EQ(BTRCALL(RM_OP_END_TRANSACTION, nullptr, nullptr, &n, nullptr, 0, 0),
            RM_STATUS_NO_TRANSACTION);
  ASSERT_EQ(Insert(pa, Entry("x", "N").data(), 215), 0);
  ASSERT_EQ(BTRCALLID(RM_OP_ABORT_TRANSACTION, nullptr, nullptr, &n, nullptr, 0, 0, a), 0);
  // Stop of client a closes a's block only.
  ASSERT_EQ(BTRCALLID(RM_OP_STOP, nullptr, nullptr, &n, nullptr, 0, 0, a), 0);
  // The stop has already closed this block, whereas client b's block below is still open and
  // closes normally.
  EXPECT_EQ(Close(pa), RM_STATUS_FILE_NOT_OPEN);
  EXPECT_EQ(Close(pbb), 0);
}

TEST_P(RecmgrTest, CreateReplacesAtomically) {
  ASSERT_EQ(Open(file_, pb_), 0);
  ASSERT_EQ(Insert(pb_, Entry("old", "N").data(), 215), 0);
  ASSERT_EQ(Close(pb_), 0);
  // A failed creation leaves the old file and its record.
  EXPECT_EQ(Create(file_, CreationBlock(100, 1000, 0, {{1, 4, 0, 0}})), RM_STATUS_PAGE_SIZE_ERROR);
  ASSERT_EQ(Open(file_, pb_), 0);
  EXPECT_EQ(Walk(pb_), std::vector<std::string>{"old"});
  // The creation block is valid this time and is refused because pb_ holds the file open; after
  // the close the same call succeeds and the old record is gone.
  EXPECT_EQ(Create(file_, EntryFileBlock()), RM_STATUS_FILE_IN_USE);
  ASSERT_EQ(Close(pb_), 0);
  ASSERT_EQ(Create(file_, EntryFileBlock()), 0);
  ASSERT_EQ(Open(file_, pb_), 0);
  EXPECT_TRUE(Walk(pb_).empty());
  // Nothing is left behind but the file and its lock.
  if (GetParam() != Backend::kLmdb) return;
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"entry.dat", "entry.dat-lock"}));
}

TEST_P(RecmgrTest, ReadOnlyBlocksReadButNeverWrite) {
  unsigned char ro[RM_POSITION_BLOCK_SIZE];
  ASSERT_EQ(Open(file_, pb_), 0);
  ASSERT_EQ(Insert(pb_, Entry("a", "N").data(), 215), 0);
  ASSERT_EQ(Open(file_, ro, RM_OPEN_READ_ONLY), 0);
  // The limit belongs to the block and not to the file: pb_ has written to the same file, and the
  // block opened for verify below writes to it while ro stays open.
  EXPECT_EQ(Insert(ro, Entry("b", "N").data(), 215), RM_STATUS_ACCESS_DENIED);
  EXPECT_EQ(Walk(ro), std::vector<std::string>{"a"});
  unsigned char verify[RM_POSITION_BLOCK_SIZE];
  ASSERT_EQ(Open(file_, verify, RM_OPEN_VERIFY), 0);
  EXPECT_EQ(Insert(verify, Entry("c", "N").data(), 215), 0);
  EXPECT_EQ(Walk(ro), (std::vector<std::string>{"a", "c"}));
}

TEST_P(RecmgrLmdbTest, StorageInfoDescribesTheFile) {
  ASSERT_EQ(Open(file_, pb_), 0);
  ASSERT_EQ(Insert(pb_, Entry("a", "N").data(), 215), 0);
  RecmgrStorageInfo info;
  ASSERT_EQ(recmgr_storage_info(file_.c_str(), &info), 0);
  EXPECT_EQ(info.records, 1u);
  EXPECT_GT(info.file_bytes, 0u);
  // LMDB reaches its pages through the map, so the pages in use must fit in it. Bounds are tested
  // here because exact figures depend on the store.
  EXPECT_GE(info.map_bytes, info.used_pages * info.page_size);
  EXPECT_GE(info.readers, 1u);
  EXPECT_EQ(recmgr_storage_info(dir_.File("none").c_str(), &info), RM_STATUS_FILE_NOT_FOUND);
}

TEST_P(RecmgrLmdbTest, CheckFindsDamage) {
  ASSERT_EQ(Open(file_, pb_), 0);
  for (const char* t : {"a", "b"}) ASSERT_EQ(Insert(pb_, Entry(t, "N").data(), 215), 0);
  char report[300];
  EXPECT_EQ(recmgr_check_file(file_.c_str(), report, sizeof report), 0);
  EXPECT_STREQ(report, "ok");
  // LMDB does not allow for one process opening the same file twice, so recmgr's hold on it is
  // given up before the test opens an environment of its own.
  ASSERT_EQ(Close(pb_), 0);
  // Remove one index entry behind recmgr's back.
  MDB_env* env;
  MDB_txn* txn;
  MDB_dbi dbi;
  ASSERT_EQ(mdb_env_create(&env), 0);
  // Named databases such as "index.1" need this limit, and it has to be set before the environment
  // is opened.
  mdb_env_set_maxdbs(env, 30);
  ASSERT_EQ(mdb_env_open(env, file_.c_str(), MDB_NOSUBDIR, 0644), 0);
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  ASSERT_EQ(mdb_dbi_open(txn, "index.1", MDB_DUPSORT | MDB_DUPFIXED, &dbi), 0);
  // One byte is enough to name the entry, so the index holds this key without its NUL padding.
  MDB_val k{1, const_cast<char*>("N")};
  // Record id 2, the one with text "b", with its highest byte first, so that comparing bytes gives
  // numeric order.
  uint8_t id[8] = {0, 0, 0, 0, 0, 0, 0, 2};
  MDB_val v{8, id};
  // Both records share the key "N". Passing the value as well removes the one pair; with a null
  // value, LMDB would delete both duplicates and the report would count 0 entries.
  ASSERT_EQ(mdb_del(txn, dbi, &k, &v), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
  EXPECT_EQ(recmgr_check_file(file_.c_str(), report, sizeof report),
            RM_STATUS_NOT_A_RECORD_MANAGER_FILE);
  EXPECT_NE(std::string(report).find("index 1: 1 entries for 2 records"), std::string::npos)
      << report;
  char tiny[4];
  recmgr_check_file(file_.c_str(), tiny, sizeof tiny);
  // Three characters and the terminating NUL fill the four bytes: a long report is cut to the
  // buffer and still ends properly.
  EXPECT_EQ(std::strlen(tiny), 3u);
  EXPECT_EQ(recmgr_check_file(dir_.File("none").c_str(), report, sizeof report),
            RM_STATUS_FILE_NOT_FOUND);
}

// recmgr_last_status() is the status of this thread's last call, so a
// caller of a library over BTRCALL tells an end (9, 4) from a failure.
TEST_P(RecmgrTest, LastStatusIsThisThreadsLastCall) {
  ASSERT_EQ(Open(file_, pb_), 0);
  EXPECT_EQ(recmgr_last_status(), 0);
  ASSERT_EQ(Insert(pb_, Entry("a", "N", 1000).data(), 1000), 0);
  EXPECT_EQ(Read(RM_OP_GET_EQUAL, pb_, 0, "zz"), RM_STATUS_KEY_NOT_FOUND);
  EXPECT_EQ(recmgr_last_status(), RM_STATUS_KEY_NOT_FOUND);
  EXPECT_EQ(Read(RM_OP_GET_EQUAL, pb_, 0, "a", 500), RM_STATUS_DATA_BUFFER_LENGTH);
  EXPECT_EQ(recmgr_last_status(), RM_STATUS_DATA_BUFFER_LENGTH);
  EXPECT_EQ(Read(RM_OP_GET_EQUAL, pb_, 0, "a"), 0);
  EXPECT_EQ(Next(pb_), RM_STATUS_END_OF_FILE);
  // Another thread's calls leave this thread's status alone.
  int16_t theirs = -1;
  // The new thread closes a block that was never opened, which gives it a failure of its own to
  // remember. The join makes theirs ready to read.
  std::thread([&] {
    unsigned char pb[RM_POSITION_BLOCK_SIZE] = {};
    uint32_t n = 0;
    BTRCALL(RM_OP_CLOSE, pb, nullptr, &n, nullptr, 0, 0);
    theirs = recmgr_last_status();
  }).join();
  EXPECT_EQ(theirs, RM_STATUS_FILE_NOT_OPEN);
  EXPECT_EQ(recmgr_last_status(), RM_STATUS_END_OF_FILE);
  // A null client id is refused, and the refusal too is recorded as this thread's last status.
  EXPECT_EQ(BTRCALLID(RM_OP_CLOSE, pb_, nullptr, &len_, nullptr, 0, 0, nullptr),
            RM_STATUS_INVALID_OPERATION);
  EXPECT_EQ(recmgr_last_status(), RM_STATUS_INVALID_OPERATION);
  EXPECT_STREQ(recmgr_version(), RECMGR_VERSION);
  EXPECT_EQ(RECMGR_VERSION_NUMBER, 10000);
}

// ParamName ends the name of each test with its backend, such as "lmdb", so one backend's runs can
// be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Backends, RecmgrTest,
                         ::testing::ValuesIn(kEveryBackend), ParamName);
// Deriving from RecmgrTest shares the fixture and not its tests, as TEST_P registers a test under
// the class it names; the common tests are not run again here.
INSTANTIATE_TEST_SUITE_P(LmdbOnly, RecmgrLmdbTest, ::testing::Values(Backend::kLmdb), ParamName);

}  // namespace

#ifdef _WIN32
namespace {

// This build keeps no PostgreSQL files: such a name is refused, never taken
// for a path (on NTFS, a stream of a file called "postgresql").
TEST(NoPostgresTest, NamesAreRefusedAndNothingIsMade) {
  EXPECT_EQ(Create("postgresql:refused", EntryFileBlock()), RM_STATUS_INVALID_FILE_NAME);
  unsigned char pb[RM_POSITION_BLOCK_SIZE];
  EXPECT_EQ(Open("postgresql:refused", pb), RM_STATUS_INVALID_FILE_NAME);
  // Both names are relative, so a file made by mistake would turn up in the working directory,
  // where these checks look.
  EXPECT_FALSE(std::filesystem::exists("postgresql"));
  EXPECT_FALSE(std::filesystem::exists("postgresql:refused"));
}

}  // namespace
#endif
