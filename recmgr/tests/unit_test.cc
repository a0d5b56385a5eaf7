// unit_test.cc - recmgr's internals: creation blocks, key folding, the
// record codec, the LMDB status mapping and the stat clamps, each as a table of cases;
// when a walk note may be made, and how notes are pruned beside other processes.
#include <gtest/gtest.h>
#include <lmdb.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "failure.h"
#include "file_spec.h"
#include "lmdb/environment.h"
#include "lmdb/key_order.h"
#include "lmdb/status.h"
#include "lmdb/walk_record.h"
#include "operations.h"
#include "platform/state_directory.h"
#include "record_codec.h"
#include "started_thread.h"
#include "test_util.h"

namespace recmgr {
namespace {

using recmgr_test::CreationBlock;
using recmgr_test::Segment;

// This process's walk notes, in a directory of its own made before any
// test runs: another process's pruning of a shared directory (another
// test's, the user's own) would take a note between its making and its
// check.
struct OwnNotesDirectory {
  OwnNotesDirectory() {
    if (!dir.path().empty()) setenv("RECMGR_RUNTIME_DIR", dir.path().c_str(), 1);
  }
  recmgr_test::ScratchDir dir;  // mode 0700, as the notes need
};
const OwnNotesDirectory own_notes;

struct SpecCase {
  const char* name;
  std::vector<uint8_t> block;
  Status expected;
};

std::vector<uint8_t> Cut(std::vector<uint8_t> b, size_t n) {
  b.resize(n);
  return b;
}

TEST(FileSpecTest, CreationStatuses) {
  const Segment k{1, 10, 0, 0};
  const SpecCase cases[] = {
      {"entry file", recmgr_test::EntryFileBlock(), RM_STATUS_SUCCESS},
      {"page 512", CreationBlock(100, 512, 0, {k}), RM_STATUS_SUCCESS},
      {"page 1000", CreationBlock(100, 1000, 0, {k}), RM_STATUS_PAGE_SIZE_ERROR},
      {"page 0", CreationBlock(100, 0, 0, {k}), RM_STATUS_PAGE_SIZE_ERROR},
      {"page 4608", CreationBlock(100, 4608, 0, {k}), RM_STATUS_PAGE_SIZE_ERROR},
      {"no keys", CreationBlock(100, 512, 0, {}), RM_STATUS_NUMBER_OF_KEYS},
      {"25 keys", CreationBlock(100, 512, 0, std::vector<Segment>(25, k)),
       RM_STATUS_NUMBER_OF_KEYS},
      {"24 keys", CreationBlock(100, 512, 0, std::vector<Segment>(24, k)), RM_STATUS_SUCCESS},
      {"record 3", CreationBlock(3, 512, 0, {{1, 1, 0, 0}}), RM_STATUS_INVALID_RECORD_LENGTH},
      {"record 4097", CreationBlock(4097, 512, 0, {k}), RM_STATUS_INVALID_RECORD_LENGTH},
      {"record 4", CreationBlock(4, 512, 0, {{1, 4, 0, 0}}), RM_STATUS_SUCCESS},
      {"key past fixed part", CreationBlock(100, 512, 0, {{95, 10, 0, 0}}),
       RM_STATUS_INVALID_KEY_POSITION},
      {"key position 0", CreationBlock(100, 512, 0, {{0, 10, 0, 0}}),
       RM_STATUS_INVALID_KEY_POSITION},
      {"key ends at last byte", CreationBlock(100, 512, 0, {{91, 10, 0, 0}}), RM_STATUS_SUCCESS},
      {"key length 0", CreationBlock(100, 512, 0, {{1, 0, 0, 0}}), RM_STATUS_INVALID_KEY_LENGTH},
      {"key length 256", CreationBlock(300, 512, 0, {{1, 256, 0, 0}}),
       RM_STATUS_INVALID_KEY_LENGTH},
      {"segments over 255", CreationBlock(300, 512, 0, {{1, 200, 0x0010, 0}, {201, 56, 0, 0}}),
       RM_STATUS_INVALID_KEY_LENGTH},
      {"type float", CreationBlock(100, 512, 0, {{1, 4, 0x0100, 2}}), RM_STATUS_KEY_TYPE_ERROR},
      {"type unsigned binary", CreationBlock(100, 512, 0, {{1, 4, 0x0100, 14}}), RM_STATUS_SUCCESS},
      {"binary flag", CreationBlock(100, 512, 0, {{1, 4, 0x0004, 0}}), RM_STATUS_SUCCESS},
      {"short header", Cut(CreationBlock(100, 512, 0, {k}), 15), RM_STATUS_DATA_BUFFER_LENGTH},
      {"segment cut short", Cut(CreationBlock(100, 512, 0, {k}), 31), RM_STATUS_DATA_BUFFER_LENGTH},
      {"segmented key runs off the block", CreationBlock(100, 512, 0, {{1, 4, 0x0010, 0}}, 1),
       RM_STATUS_DATA_BUFFER_LENGTH},
  };
  for (const SpecCase& c : cases) {
    FileSpec spec;
    EXPECT_EQ(FileSpec::Parse(c.block.data(), c.block.size(), &spec), c.expected) << c.name;
  }
  FileSpec spec;
  EXPECT_EQ(FileSpec::Parse(nullptr, 100, &spec), RM_STATUS_DATA_BUFFER_LENGTH);
}

TEST(FileSpecTest, SegmentedKeysConcatenate) {
  auto block = CreationBlock(20, 512, 0, {{5, 2, 0x0011, 0}, {1, 3, 0x0400, 0}, {10, 1, 0, 0}});
  FileSpec spec;
  ASSERT_EQ(FileSpec::Parse(block.data(), block.size(), &spec), RM_STATUS_SUCCESS);
  ASSERT_EQ(spec.keys.size(), 2u);
  EXPECT_EQ(spec.keys[0].length, 5);
  EXPECT_TRUE(spec.keys[0].duplicates);
  EXPECT_FALSE(spec.keys[1].duplicates);
  EXPECT_EQ(spec.image, block);
  const uint8_t record[20] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
  uint8_t key[5];
  BuildIndexKey(spec, 0, record, key);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 5), "efABC");
  CopyRecordKey(spec, 0, record, key);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 5), "efabc");
}

TEST(FoldTest, AsciiOnlyAndNeverTheSecondShiftJisByte) {
  struct Case {
    std::string in, folded;
  };
  const Case cases[] = {
      {"abcz{", "ABCZ{"},
      {"\x83\x41", "\x83\x41"},  // katakana a
      {"\x83\x61", "\x83\x61"},  // katakana di: second byte 'a'
      {"a\x83\x61z", "A\x83\x61Z"},
      {"\xe0\x61\x61", "\xe0\x61\x41"},  // lead 0xE0, then a plain 'a'
      {"\xa0\x61", "\xa0\x41"},          // 0xA0 leads nothing
      {"\xb1\x61", "\xb1\x41"},          // half-width katakana is one byte
      {"x\x83", "X\x83"},                // a lead byte at the very end
  };
  for (const Case& c : cases) {
    KeySpec key;
    key.length = uint16_t(c.in.size());
    key.segments.push_back({0, key.length, RM_KEY_CASE_INSENSITIVE, 0});
    std::string out(c.in.size(), '\0');
    FoldKey(key, reinterpret_cast<const uint8_t*>(c.in.data()),
            reinterpret_cast<uint8_t*>(&out[0]));
    EXPECT_EQ(out, c.folded) << c.in;
  }
}

// Every length up to past two 32-byte blocks, with the last non-NUL byte
// at every place (and none): the skips by 32 and by 8 bytes must land on it.
TEST(TrimTest, TheLastNonNulByteAtEveryPlace) {
  for (size_t n = 0; n <= 80; ++n) {
    std::vector<uint8_t> key(n + 1, 0);
    key[n] = 0x7F;  // past the key: never counted
    EXPECT_EQ(rm_trimmed_length(key.data(), n), 0u) << n;
    for (size_t last = 0; last < n; ++last) {
      std::fill(key.begin(), key.begin() + n, 0);
      key[0] = 1;
      key[last] = 0x80;
      EXPECT_EQ(rm_trimmed_length(key.data(), n), last + 1) << n << " " << last;
    }
  }
}

// LMDB's default order: memcmp over the shorter length, then the shorter
// first.  The files' pages are in that order, so ours must be it exactly.
int DefaultOrder(const std::string& a, const std::string& b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

int Ordered(const std::string& a, const std::string& b) {
  MDB_val x{a.size(), const_cast<char*>(a.data())}, y{b.size(), const_cast<char*>(b.data())};
  const int c = OrderKeys(&x, &y);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

TEST(KeyOrderTest, IsLmdbsDefaultOrder) {
  const std::string id1("\0\0\0\0\0\0\0\x01", 8), id2("\0\0\0\0\0\0\x01\0", 8);
  const std::string high("\x80\0\0\0\0\0\0\0", 8), low("\x7f\xff\xff\xff\xff\xff\xff\xff", 8);
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"", "a"},
      {"a", "b"},
      {"ab", "a"},
      {id1, id2},
      {high, low},
      {id1, id1},
      {"ABCDEFGH", "ABCDEFGHI"},                 // a prefix of eight
      {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOQ"},  // the second word differs
      {"ABCDEFGHIJ\x81", "ABCDEFGHIJ\x7f"},      // a high byte in the tail
      {std::string("A\0", 2), "A"},              // a NUL is still a byte
      {"\x83\x41\x83\x43\x83\x4c\x83\x62\x83\x4e", "\x83\x41\x83\x43\x83\x4c\x83\x62"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ordered(c.first, c.second), DefaultOrder(c.first, c.second))
        << c.first << " / " << c.second;
    EXPECT_EQ(Ordered(c.second, c.first), DefaultOrder(c.second, c.first))
        << c.second << " / " << c.first;
  }
  // Random pairs of up to 20 bytes over a few byte values, so that long
  // common prefixes, NULs and high bytes all come up.
  std::mt19937 rng(11);
  const uint8_t bytes[] = {0x00, 0x01, 0x41, 0x7f, 0x80, 0x83, 0xff};
  for (int i = 0; i < 20000; ++i) {
    std::string a(rng() % 21, '\0'), b;
    for (char& ch : a) ch = char(bytes[rng() % sizeof bytes]);
    b = a.substr(0, rng() % (a.size() + 1));
    for (size_t n = rng() % 4; n > 0; --n) b.push_back(char(bytes[rng() % sizeof bytes]));
    if (!b.empty() && rng() % 2) b[rng() % b.size()] = char(bytes[rng() % sizeof bytes]);
    ASSERT_EQ(Ordered(a, b), DefaultOrder(a, b)) << i;
  }
}

TEST(RecordCodecTest, RoundTrips) {
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> records = {
      {}, {0}, {1}, std::vector<uint8_t>(215, 0), std::vector<uint8_t>(70000, 0)};
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> r(rng() % 3000);
    for (auto& b : r) b = (rng() % 3 == 0) ? uint8_t(rng()) : 0;
    records.push_back(r);
  }
  for (const auto& r : records) {
    std::vector<uint8_t> stored(MaxEncodedLength(r.size()));
    stored.resize(EncodeRecord(r.data(), r.size(), stored.data()));
    size_t length;
    ASSERT_TRUE(DecodedLength(stored.data(), stored.size(), &length));
    ASSERT_EQ(length, r.size());
    std::vector<uint8_t> back(length);
    ASSERT_TRUE(DecodeRecord(stored.data(), stored.size(), back.data(), length));
    EXPECT_EQ(back, r);
  }
  std::vector<uint8_t> entry(215, 0);
  std::memcpy(entry.data(), "word", 4);
  std::vector<uint8_t> stored(MaxEncodedLength(entry.size()));
  EXPECT_LT(EncodeRecord(entry.data(), entry.size(), stored.data()), 20u);
}

// The stored form is the file's: each run of NULs is one NUL and the whole
// run's length, whatever its length or place.
TEST(RecordCodecTest, EachNulRunIsStoredWhole) {
  struct Case {
    std::vector<uint8_t> record;
    std::vector<uint8_t> stored;
  };
  auto nuls = [](size_t n) { return std::vector<uint8_t>(n, 0); };
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Case cases[] = {
      {join({{'a'}, nuls(20), {'b', 0, 0, 'c'}, nuls(9)}), {34, 'a', 0, 20, 'b', 0, 2, 'c', 0, 9}},
      {nuls(8), {8, 0, 8}},
      {join({{'x'}, nuls(16), {'y'}}), {18, 'x', 0, 16, 'y'}},
      {join({nuls(17), {'z'}}), {18, 0, 17, 'z'}},
      {join({{'w'}, nuls(200)}), {201, 1, 'w', 0, 200, 1}},
      {{'p', 'q'}, {2, 'p', 'q'}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> stored(MaxEncodedLength(c.record.size()));
    stored.resize(EncodeRecord(c.record.data(), c.record.size(), stored.data()));
    EXPECT_EQ(stored, c.stored) << c.record.size();
  }
}

TEST(RecordCodecTest, DamagedFormsAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> stored;
    size_t length;
  };
  const Case cases[] = {
      {"run past the end", {4, 'a', 0, 9}, 4},
      {"zero run", {2, 'a', 0, 0, 'b'}, 2},
      {"run without length", {2, 'a', 0}, 2},
      {"too few bytes", {3, 'a', 'b'}, 3},
      {"too many bytes", {1, 'a', 'b'}, 1},
      {"length differs", {2, 'a', 'b'}, 3},
      {"endless varint", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(c.length + 1, 0xEE);
    EXPECT_FALSE(DecodeRecord(c.stored.data(), c.stored.size(), out.data(), c.length)) << c.name;
    EXPECT_EQ(out[c.length], 0xEE) << c.name;
  }
  size_t length;
  EXPECT_FALSE(DecodedLength(nullptr, 0, &length));
}

TEST(LmdbStatusTest, OneMapping) {
  struct Case {
    int rc;
    LmdbDoing doing;
    Status expected;
  };
  const Case cases[] = {
      {MDB_SUCCESS, LmdbDoing::kRead, RM_STATUS_SUCCESS},
      {MDB_NOTFOUND, LmdbDoing::kRead, RM_STATUS_KEY_NOT_FOUND},
      {MDB_KEYEXIST, LmdbDoing::kWrite, RM_STATUS_DUPLICATE_KEY},
      {MDB_MAP_FULL, LmdbDoing::kWrite, RM_STATUS_NO_MAP_SPACE},
      {ENOSPC, LmdbDoing::kWrite, RM_STATUS_DISK_FULL},
      {ENOSPC, LmdbDoing::kCreate, RM_STATUS_CREATE_IO_ERROR},
      {EFBIG, LmdbDoing::kWrite, RM_STATUS_DISK_FULL},
      {MDB_INVALID, LmdbDoing::kOpen, RM_STATUS_NOT_A_RECORD_MANAGER_FILE},
      {MDB_VERSION_MISMATCH, LmdbDoing::kOpen, RM_STATUS_NOT_A_RECORD_MANAGER_FILE},
      {ENOENT, LmdbDoing::kOpen, RM_STATUS_FILE_NOT_FOUND},
      {ENOENT, LmdbDoing::kCreate, RM_STATUS_CREATE_IO_ERROR},
      {EACCES, LmdbDoing::kOpen, RM_STATUS_ACCESS_DENIED},
      {EACCES, LmdbDoing::kCreate, RM_STATUS_CREATE_IO_ERROR},
      {EROFS, LmdbDoing::kWrite, RM_STATUS_ACCESS_DENIED},
      {MDB_READERS_FULL, LmdbDoing::kRead, RM_STATUS_FILE_IN_USE},
      {MDB_CORRUPTED, LmdbDoing::kRead, RM_STATUS_IO_ERROR},
      {EIO, LmdbDoing::kWrite, RM_STATUS_IO_ERROR},
      {ENAMETOOLONG, LmdbDoing::kOpen, RM_STATUS_INVALID_FILE_NAME},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusFromLmdb(c.rc, c.doing), c.expected) << c.rc;
}

// The first bytes of an LMDB file of a build of `word` bytes: page 0's
// header (its number, 2 bytes, the flags, 4 bytes), then the meta page's
// magic and data version.
std::vector<uint8_t> MetaHead(unsigned word, uint16_t flags = 0x08, uint32_t magic = 0xBEEFC0DE,
                              uint32_t version = 1) {
  std::vector<uint8_t> head(word + 16, 0);
  std::memcpy(&head[word + 2], &flags, 2);
  std::memcpy(&head[word + 8], &magic, 4);
  std::memcpy(&head[word + 12], &version, 4);
  return head;
}

TEST(LmdbHeadTest, AFileOfTheOtherWordSizeIsNamedNotDamaged) {
  const unsigned mine = sizeof(size_t), other = 12 - sizeof(size_t);
  std::vector<uint8_t> numbered = MetaHead(other);
  numbered[0] = 1;  // page 0 it is not
  const struct {
    const char* name;
    std::vector<uint8_t> head;
    Status expected;
  } cases[] = {
      {"this build's", MetaHead(mine), RM_STATUS_SUCCESS},
      {"the other word size's", MetaHead(other), RM_STATUS_OTHER_WORD_SIZE},
      {"the other's, cut short", Cut(MetaHead(other), other + 12), RM_STATUS_NOT_A_RECORD_MANAGER_FILE},
      {"the other's, not a meta page", MetaHead(other, 0x02), RM_STATUS_NOT_A_RECORD_MANAGER_FILE},
      {"the other's, another version", MetaHead(other, 0x08, 0xBEEFC0DE, 2),
       RM_STATUS_NOT_A_RECORD_MANAGER_FILE},
      {"the other's, not page 0", numbered, RM_STATUS_NOT_A_RECORD_MANAGER_FILE},
      {"no magic", MetaHead(other, 0x08, 0x12345678), RM_STATUS_NOT_A_RECORD_MANAGER_FILE},
      {"empty", {}, RM_STATUS_NOT_A_RECORD_MANAGER_FILE},
  };
  for (const auto& c : cases) {
    ClearFailure();
    EXPECT_EQ(CheckLmdbHead(c.head.data(), c.head.size()), c.expected) << c.name;
    // The reason names the build the file is of, and the way across.
    const std::string& why = LastFailure();
    if (c.expected == RM_STATUS_OTHER_WORD_SIZE) {
      const char* maker = other == 4 ? "made by a 32-bit build" : "made by a 64-bit build";
      EXPECT_NE(why.find(maker), std::string::npos) << why;
      EXPECT_NE(why.find("lkup dump --format export"), std::string::npos) << why;
    } else {
      EXPECT_EQ(why, "") << c.name;
    }
  }
}

TEST(StatTest, CountsClampToTheLargestPositiveValue) {
  const struct {
    uint64_t in;
    uint32_t records;
    uint16_t pages;
  } cases[] = {
      {0, 0, 0},
      {0x7FFF, 0x7FFF, 0x7FFF},
      {0x8000, 0x8000, 0x7FFF},
      {0xFFFF, 0xFFFF, 0x7FFF},
      {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFF},
      {0x80000000u, 0x7FFFFFFF, 0x7FFF},
      {UINT64_MAX, 0x7FFFFFFF, 0x7FFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatRecordCount(c.in), c.records) << c.in;
    EXPECT_EQ(StatFreePages(c.in), c.pages) << c.in;
  }
}

// A note is made only once the clock has passed the change time it
// records: a write within the same tick could leave that time as it was,
// and a changed file would then pass for the one walked.
TEST(WalkRecordTest, ANoteWaitsForTheClockToPassTheChangeTime) {
  if (platform::StateDirectory().empty()) GTEST_SKIP() << "no private directory for notes";
  recmgr_test::ScratchDir dir;
  const std::string path = dir.File("noted");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "pages", 5), 5);
  FileVersion now;
  const bool known = VersionOf(fd, 7, &now);
  close(fd);
  if (!known) GTEST_SKIP() << "the file system keeps no birth time";
  FileVersion changed_later = now;
  changed_later.facts.change_seconds += 3600;
  NoteWalked(changed_later);
  EXPECT_FALSE(WasWalked(changed_later));
  FileVersion changed_before = now;
  changed_before.facts.change_seconds -= 1;
  NoteWalked(changed_before);
  EXPECT_TRUE(WasWalked(changed_before));
}

// A version of a new file in dir that may be noted at once (its change
// time a second back).
bool NotableVersion(const recmgr_test::ScratchDir& dir, const std::string& name, FileVersion* v) {
  const int fd = open(dir.File(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool known = write(fd, "pages", 5) == 5 && VersionOf(fd, 7, v);
  close(fd);
  v->facts.change_seconds -= 1;
  return known && v->notes_apply;
}

// Empties this process's notes directory and fills it with 300 notes of
// files gone (a device that is not there), this boot's: past what a
// pruner keeps.  False when this file system takes no notes.
bool FullOfNotes(const std::string& notes, const recmgr_test::ScratchDir& dir) {
  for (const auto& e : std::filesystem::directory_iterator(notes)) std::filesystem::remove_all(e);
  FileVersion seed;
  if (!NotableVersion(dir, "seed", &seed) || !NoteWalked(seed)) return false;
  const auto first = std::filesystem::directory_iterator(notes)->path();
  std::stringstream note;
  note << std::ifstream(first, std::ios::binary).rdbuf();
  std::filesystem::remove(first);
  for (int i = 1; i <= 300; ++i)
    std::ofstream(notes + "/ffff-" + std::to_string(i) + "-1.0", std::ios::binary) << note.str();
  return true;
}

// Processes that note at once in a full directory all prune it at once:
// each takes the oldest notes, and counts those the others took, so the
// newest notes (theirs) stay and the directory is not emptied.
TEST(WalkRecordTest, PrunersAtOnceLeaveTheNewestNotes) {
  const std::string& notes = platform::StateDirectory();
  if (notes.empty()) GTEST_SKIP() << "no private directory for notes";
  recmgr_test::ScratchDir dir;
  if (!FullOfNotes(notes, dir)) GTEST_SKIP() << "no notes on this file system";
  constexpr int kPruners = 8;
  std::vector<FileVersion> versions(kPruners);
  for (int i = 0; i < kPruners; ++i)
    ASSERT_TRUE(NotableVersion(dir, "file" + std::to_string(i), &versions[i]));
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> pruners;
  for (int i = 0; i < kPruners; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(start[1]);
      char go;
      _exit(read(start[0], &go, 1) == 0 && NoteWalked(versions[i]) ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    pruners.push_back(pid);
  }
  close(start[0]);
  close(start[1]);  // all start at once
  for (pid_t pid : pruners) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a pruner made no note";
  }
  for (int i = 0; i < kPruners; ++i) EXPECT_TRUE(WasWalked(versions[i])) << "pruner " << i;
  size_t left = 0;
  for (const auto& e : std::filesystem::directory_iterator(notes)) left += e.is_regular_file();
  EXPECT_GE(left, 150u) << "the pruners together took far more than the oldest";
  EXPECT_LE(left, 256u + kPruners);
}

// A pruner of a full directory takes notes only: what has a note's (or a
// temporary's) name but is no file (a directory, a link, a pipe) stays
// under its name and is not counted among the notes, a link is not
// followed, and a pipe does not hold it up.
TEST(WalkRecordTest, APrunerTakesNothingButNotes) {
  const std::string& notes = platform::StateDirectory();
  if (notes.empty()) GTEST_SKIP() << "no private directory for notes";
  recmgr_test::ScratchDir dir;
  if (!FullOfNotes(notes, dir)) GTEST_SKIP() << "no notes on this file system";
  const std::string outside = dir.File("outside");
  std::ofstream(outside) << "the user's";
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const std::string directory = notes + "/ffff-0-1.0",
                    dead_writers = notes + "/ffff-0-2.0." + std::to_string(ended) + ".1",
                    link = notes + "/ffff-0-3.0", pipe = notes + "/ffff-0-4.0",
                    own = notes + "/the-users-own";
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dead_writers.c_str(), 0700), 0);  // a temporary's name, its writer gone
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::ofstream(own) << "kept";
  // Enough directories under notes' names that, counted as notes, they
  // would have the pruner take every note, the new one too.
  for (int i = 1; i <= 200; ++i)
    ASSERT_EQ(mkdir((notes + "/fffe-" + std::to_string(i) + "-1.0").c_str(), 0700), 0);
  FileVersion v;
  ASSERT_TRUE(NotableVersion(dir, "noted", &v));
  ASSERT_TRUE(NoteWalked(v));
  EXPECT_TRUE(WasWalked(v));
  EXPECT_TRUE(std::filesystem::is_directory(directory));
  EXPECT_TRUE(std::filesystem::is_directory(dead_writers));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::is_fifo(pipe));
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::exists(own));
  size_t names = 0;
  for (const auto& e : std::filesystem::directory_iterator(notes)) {
    ++names;
    const std::string path = e.path().string();
    if (path.rfind(notes + "/ffff-0-", 0) == 0) {
      EXPECT_TRUE(path == directory || path == dead_writers || path == link || path == pipe)
          << path << ": moved to a pruner's name and left there";
    }
  }
  EXPECT_LE(names, 256u + 200 + 5);
}

// A thread the engine starts runs its body; where no thread can be made
// (the user's process limit reached), the call says so at once and the
// body never runs.
TEST(StartedThreadTest, RunsItsBodyOrSaysAtOnceThatNoThreadCouldBeMade) {
  const pid_t child = fork();
  if (child == 0) {
    // The limit binds no privileged user: the child becomes nobody first.
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(3);
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(3);
    static std::atomic<bool> child_ran{false};
    const auto start = std::chrono::steady_clock::now();
    const bool started = StartThread([] { child_ran = true; });
    const bool at_once = std::chrono::steady_clock::now() - start < kThreadStartBound;
    _exit(started ? 1 : !at_once ? 2 : child_ran ? 4 : 0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died (" << status << ")";
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no process limit to set";
  EXPECT_NE(WEXITSTATUS(status), 1) << "a thread was made past the process limit";
  EXPECT_NE(WEXITSTATUS(status), 2) << "the call waited for a thread that was never made";
  EXPECT_NE(WEXITSTATUS(status), 4) << "the body ran without a thread";
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // After the fork: a fork beside a thread in the allocator could hang.
  static std::atomic<bool> ran{false};
  ASSERT_TRUE(StartThread([] { ran = true; }));
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ran && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(ran) << "the started thread never ran its body";
}

TEST(WalkRecordTest, ThisProcessHasANotesDirectoryOfItsOwn) {
  EXPECT_EQ(platform::StateDirectory(), own_notes.dir.path());
}

// A pruner removes a note only if it is still the file it read: a note
// renamed over the name since then stays, and the name it went through
// is gone either way.
TEST(WalkRecordTest, ANoteRenamedOverTheNameSinceItWasReadStays) {
  recmgr_test::ScratchDir dir;
  const std::string note = dir.File("fe00-1-2.3"), newer = dir.File("newer");
  const std::string aside = note + ".1.1";
  auto make = [](const std::string& path, platform::FileIdentity* identity) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    close(fd);
    ASSERT_TRUE(platform::IdentityOfName(path.c_str(), identity));
  };
  platform::FileIdentity read, renamed;
  make(note, &read);
  make(newer, &renamed);
  ASSERT_EQ(rename(newer.c_str(), note.c_str()), 0);
  EXPECT_FALSE(RemoveNoteSeen(note, read, aside));
  platform::FileIdentity there;
  ASSERT_TRUE(platform::IdentityOfName(note.c_str(), &there)) << "the newer note went";
  EXPECT_EQ(there, renamed);
  EXPECT_FALSE(std::filesystem::exists(aside));
  EXPECT_TRUE(RemoveNoteSeen(note, renamed, aside));
  EXPECT_FALSE(std::filesystem::exists(note));
  EXPECT_FALSE(std::filesystem::exists(aside));
  EXPECT_TRUE(RemoveNoteSeen(note, renamed, aside)) << "gone already: another pruner took it";
}

// What a name holds that no removal takes (a directory put there between a
// pruner's look and its removal) goes back under its name.
TEST(WalkRecordTest, WhatCannotBeRemovedGoesBackUnderItsName) {
  recmgr_test::ScratchDir dir;
  const std::string name = dir.File("fe00-1-2.3"), aside = name + ".1.1";
  ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
  platform::FileIdentity seen;
  ASSERT_TRUE(platform::IdentityOfName(name.c_str(), &seen));
  EXPECT_FALSE(RemoveNoteSeen(name, seen, aside));
  EXPECT_TRUE(std::filesystem::is_directory(name)) << "the directory was moved";
  EXPECT_FALSE(std::filesystem::exists(aside));
}

}  // namespace
}  // namespace recmgr
