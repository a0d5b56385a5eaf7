// status_table_test.cc - every status recmgr gives, one row per cause,
// through the exported BTRCALL on real files, on every backend; the causes
// that need a path on disk are LMDB's own rows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "backends.h"
#include "test_util.h"

namespace {

using namespace recmgr_test;

// Two files: an entry file with three records, and a fixed-length file
// whose one key (bytes 1-4) is unique.  Blocks: normal, read-only, fixed.
struct World {
  // Members are initialised in the order they are declared, so name is ready before dir, entry and
  // fixed use it. Fill runs last, when the buffers are zeroed.
  explicit World(Backend b = Backend::kLmdb) : name(b), dir(name.dir()) { Fill(); }
  FileNames name;
  const ScratchDir& dir;
  std::string entry = name("entry");
  std::string fixed = name("fixed");
  unsigned char pb[RM_POSITION_BLOCK_SIZE] = {};
  unsigned char ro[RM_POSITION_BLOCK_SIZE] = {};
  unsigned char fx[RM_POSITION_BLOCK_SIZE] = {};
  // Besides being the data buffer, data lends its tail: rows pass data + 3000 as a position block
  // that is still all zero, one that no open has filled in.
  unsigned char data[4000] = {};
  unsigned char key[300] = {};
  // Calls get the address of len, so they may change it. A row that depends on a certain length
  // sets it just before its call.
  uint32_t len = 3925;

  void Fill() {
    EXPECT_EQ(Create(entry, EntryFileBlock()), 0);
    // One segment at position 1, 4 bytes long, with no flags, so duplicates are refused. The file
    // flags are 0 as well, so records are exactly 20 bytes. The duplicate-key and too-long rows
    // rely on this.
    EXPECT_EQ(Create(fixed, CreationBlock(20, 512, 0, {{1, 4, 0, 0}})), 0);
    EXPECT_EQ(Open(entry, pb), 0);
    // A second block on the same file, opened before the records go in. Rows still read "apple"
    // and "cherry" through it. No read is made on it here, so it has no current record, which the
    // get-next row needs.
    EXPECT_EQ(Open(entry, ro, RM_OPEN_READ_ONLY), 0);
    EXPECT_EQ(Open(fixed, fx), 0);
    for (const char* t : {"apple", "banana", "cherry"})
      EXPECT_EQ(Insert(pb, Record(215, t).data(), 215), 0);
    // The key is the first four bytes, so "k001" fills it completely and a second insert of the
    // same text collides.
    EXPECT_EQ(Insert(fx, Record(20, "k001").data(), 20), 0);
  }
  // Stop needs no block: it closes whatever the row left open. The body runs before the members
  // are destroyed, so this happens while name still exists. Without it, open blocks would pile up
  // from row to row in the one process.
  ~World() {
    uint32_t n = 0;
    BTRCALL(RM_OP_STOP, nullptr, nullptr, &n, nullptr, 0, 0);
  }
  // Runs one operation with World's own buffers. With no key_text, key keeps what it last held, so
  // a get next can follow a get equal. The default key length of 255 stays within the 300-byte
  // buffer.
  int16_t Call(uint16_t op, void* block, int8_t key_number, const char* key_text = nullptr,
               uint8_t key_length = 255) {
    if (key_text) {
      // Clearing the whole buffer pads a short key with NULs, as Record pads the stored text.
      // Otherwise the tail of an earlier, longer key would become part of this one.
      std::memset(key, 0, sizeof key);
      std::strcpy(reinterpret_cast<char*>(key), key_text);
    }
    return BTRCALL(op, block, data, &len, key, key_length, key_number);
  }
  // Fill creates no file called "new", so the status depends on the block and the mode and not on
  // a file that is already there.
  int16_t CreateWith(std::vector<uint8_t> block, int8_t mode = 0) {
    return Create(name("new"), std::move(block), mode);
  }
};

// One cause and the status it must give. The call may damage its World freely, since the tests
// build a new one for each row; only the status it returns is compared.
struct Row {
  const char* cause;
  std::function<int16_t(World&)> call;
  int16_t status;
};

// Creates the file or empties an existing one, then writes exactly these bytes. The close flushes
// them, so an open that follows sees the full content.
void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// An LMDB environment that is not one of ours: no specification inside.
void WriteForeignLmdb(const std::string& path) {
  MDB_env* env;
  mdb_env_create(&env);
  // MDB_NOSUBDIR makes path the data file itself; without it LMDB expects a directory there.
  mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0644);
  MDB_txn* txn;
  MDB_dbi dbi;
  mdb_txn_begin(env, nullptr, 0, &txn);
  // A null name opens the unnamed main database, which needs no mdb_env_set_maxdbs call
  // beforehand.
  mdb_dbi_open(txn, nullptr, 0, &dbi);
  MDB_val k{1, const_cast<char*>("k")}, v{1, const_cast<char*>("v")};
  mdb_put(txn, dbi, &k, &v, 0);
  mdb_txn_commit(txn);
  // The environment must be closed before recmgr opens the same path, because LMDB does not allow
  // one file to be open twice in a process.
  mdb_env_close(env);
}

// These rows run on every backend, so file names come from w.name and not from a path in a
// directory.
const Row kRows[] = {
    {"unknown operation", [](World& w) { return w.Call(99, w.pb, 0); },
     RM_STATUS_INVALID_OPERATION},
    {"open mode -1",
     [](World& w) { return w.Call(RM_OP_OPEN, w.data + 3000, -1, w.entry.c_str()); },
     RM_STATUS_INVALID_OPERATION},
    {"open of a missing file",
     [](World& w) { return w.Call(RM_OP_OPEN, w.data + 3000, 0, w.name("none").c_str()); },
     RM_STATUS_FILE_NOT_FOUND},
    {"open with an empty name", [](World& w) { return w.Call(RM_OP_OPEN, w.data + 3000, 0, ""); },
     RM_STATUS_INVALID_FILE_NAME},
    {"open with no NUL within the key length",
     [](World& w) {
       // The length covers the name but not its NUL: a 30-character name is passed with length 30,
       // and the NUL sits at index 30, one byte outside.
       return w.Call(RM_OP_OPEN, w.data + 3000, 0, w.entry.c_str(), uint8_t(w.entry.size()));
     },
     RM_STATUS_INVALID_FILE_NAME},
    {"open with a null key buffer",
     [](World& w) { return BTRCALL(RM_OP_OPEN, w.data + 3000, w.data, &w.len, nullptr, 255, 0); },
     RM_STATUS_INVALID_FILE_NAME},
    {"open onto a null block",
     [](World& w) { return w.Call(RM_OP_OPEN, nullptr, 0, w.entry.c_str()); },
     RM_STATUS_FILE_NOT_OPEN},
    {"close of a block never opened",
     [](World& w) { return w.Call(RM_OP_CLOSE, w.data + 3000, 0); }, RM_STATUS_FILE_NOT_OPEN},
    {"close twice",
     [](World& w) {
       w.Call(RM_OP_CLOSE, w.pb, 0);
       return w.Call(RM_OP_CLOSE, w.pb, 0);
     },
     RM_STATUS_FILE_NOT_OPEN},
    {"close of a null block", [](World& w) { return w.Call(RM_OP_CLOSE, nullptr, 0); },
     RM_STATUS_FILE_NOT_OPEN},
    {"a block with its generation changed",
     [](World& w) {
       // Flipping one bit leaves the rest of the block as the open wrote it, so this byte alone
       // must be enough to have it refused.
       w.pb[12] ^= 1;
       return w.Call(RM_OP_GET_GREATER_OR_EQUAL, w.pb, 0, "");
     },
     RM_STATUS_FILE_NOT_OPEN},
    {"a block with a slot far out",
     [](World& w) {
       // Bytes 8 to 11 become 0xFFFFFFFF, which reads as 4294967295 in either byte order. The slot
       // has to be checked against its range before it is used as an index.
       std::memset(w.pb + 8, 0xFF, 4);
       return w.Call(RM_OP_INSERT, w.pb, 0);
     },
     RM_STATUS_FILE_NOT_OPEN},
    {"a block after stop",
     [](World& w) {
       w.Call(RM_OP_STOP, nullptr, 0);
       return w.Call(RM_OP_GET_GREATER_OR_EQUAL, w.pb, 0, "");
     },
     RM_STATUS_FILE_NOT_OPEN},
    {"insert through a read-only block",
     [](World& w) { return Insert(w.ro, Record(215, "x").data(), 215); }, RM_STATUS_ACCESS_DENIED},
    {"insert shorter than the fixed part",
     [](World& w) { return Insert(w.pb, Record(215, "x").data(), 214); },
     RM_STATUS_DATA_BUFFER_LENGTH},
    {"insert longer than a fixed-length record",
     [](World& w) { return Insert(w.fx, Record(21, "k002").data(), 21); },
     RM_STATUS_DATA_BUFFER_LENGTH},
    {"insert with a null data length",
     [](World& w) { return BTRCALL(RM_OP_INSERT, w.pb, w.data, nullptr, w.key, 255, 0); },
     RM_STATUS_DATA_BUFFER_LENGTH},
    {"insert of a duplicate unique key",
     [](World& w) { return Insert(w.fx, Record(20, "k001").data(), 20); }, RM_STATUS_DUPLICATE_KEY},
    {"insert with key number 3",
     [](World& w) { return Insert(w.pb, Record(215, "x").data(), 215, 3); },
     RM_STATUS_INVALID_KEY_NUMBER},
    {"insert with a key buffer too short",
     [](World& w) {
       // The data length is right at 215, so the key length of 200 is the only thing wrong. The
       // temporary record lives until the whole return expression is done, which covers the call.
       uint32_t n = 215;
       return BTRCALL(RM_OP_INSERT, w.pb, Record(215, "x").data(), &n, w.key, 200, 0);
     },
     RM_STATUS_KEY_BUFFER_TOO_SHORT},
    {"get equal of a missing key",
     [](World& w) { return w.Call(RM_OP_GET_EQUAL, w.pb, 0, "apricot"); }, RM_STATUS_KEY_NOT_FOUND},
    {"get next with no current record", [](World& w) { return w.Call(RM_OP_GET_NEXT, w.ro, 0); },
     RM_STATUS_INVALID_POSITIONING},
    {"get next along another key",
     [](World& w) {
       // Sets a current record along key 0. Key 1 exists too, so the next call fails for changing
       // keys and not for a bad key number.
       w.Call(RM_OP_GET_EQUAL, w.ro, 0, "apple");
       return w.Call(RM_OP_GET_NEXT, w.ro, 1);
     },
     RM_STATUS_DIFFERENT_KEY_NUMBER},
    {"get next past the last",
     [](World& w) {
       w.Call(RM_OP_GET_EQUAL, w.ro, 0, "cherry");
       return w.Call(RM_OP_GET_NEXT, w.ro, 0);
     },
     RM_STATUS_END_OF_FILE},
    {"get greater or equal past every key",
     [](World& w) { return w.Call(RM_OP_GET_GREATER_OR_EQUAL, w.pb, 0, "zebra"); },
     RM_STATUS_END_OF_FILE},
    {"read with key number 3", [](World& w) { return w.Call(RM_OP_GET_EQUAL, w.pb, 3, "apple"); },
     RM_STATUS_INVALID_KEY_NUMBER},
    {"read with key number -1", [](World& w) { return w.Call(RM_OP_GET_EQUAL, w.pb, -1, "apple"); },
     RM_STATUS_INVALID_KEY_NUMBER},
    {"read with a key length below the key's",
     [](World& w) { return w.Call(RM_OP_GET_EQUAL, w.pb, 0, "apple", 200); },
     RM_STATUS_KEY_BUFFER_TOO_SHORT},
    {"read into a data buffer too short",
     [](World& w) {
       // One byte less than the 215-byte record.
       w.len = 214;
       return w.Call(RM_OP_GET_EQUAL, w.pb, 0, "apple");
     },
     RM_STATUS_DATA_BUFFER_LENGTH},
    {"read with a null data length",
     [](World& w) { return BTRCALL(RM_OP_GET_EQUAL, w.pb, w.data, nullptr, w.key, 255, 0); },
     RM_STATUS_DATA_BUFFER_LENGTH},
    {"stat into a buffer too short",
     [](World& w) {
       w.len = 79;  // 16 + 3 * 16 + 16 needed
       return w.Call(RM_OP_STAT, w.pb, 0);
     },
     RM_STATUS_DATA_BUFFER_LENGTH},
    {"create with page size 1000",
     [](World& w) {
       return w.CreateWith(CreationBlock(100, 1000, 0, {{1, 4, 0, 0}}));
     },
     RM_STATUS_PAGE_SIZE_ERROR},
    {"create with no key", [](World& w) { return w.CreateWith(CreationBlock(100, 512, 0, {})); },
     RM_STATUS_NUMBER_OF_KEYS},
    {"create with record length 3",
     [](World& w) {
       // The key takes bytes 1 and 2 and fits in the record, so the record length itself is what
       // gets refused.
       return w.CreateWith(CreationBlock(3, 512, 0, {{1, 2, 0, 0}}));
     },
     RM_STATUS_INVALID_RECORD_LENGTH},
    {"create with a key past the fixed part",
     [](World& w) {
       // A key at position 8 with length 4 covers bytes 8 to 11, one past the 10-byte record.
       return w.CreateWith(CreationBlock(10, 512, 0, {{8, 4, 0, 0}}));
     },
     RM_STATUS_INVALID_KEY_POSITION},
    {"create with key length 0",
     [](World& w) {
       return w.CreateWith(CreationBlock(10, 512, 0, {{1, 0, 0, 0}}));
     },
     RM_STATUS_INVALID_KEY_LENGTH},
    {"create with a float key",
     [](World& w) {
       return w.CreateWith(CreationBlock(10, 512, 0, {{1, 4, 0x0100, 2}}));
     },
     RM_STATUS_KEY_TYPE_ERROR},
    {"create with a block cut short",
     [](World& w) {
       auto b = EntryFileBlock();
       // 40 bytes hold the 16-byte specification, one whole 16-byte segment and half of the next,
       // while the key count still promises three keys.
       b.resize(40);
       return w.CreateWith(b);
     },
     RM_STATUS_DATA_BUFFER_LENGTH},
    {"create mode 1", [](World& w) { return w.CreateWith(EntryFileBlock(), 1); },
     RM_STATUS_INVALID_OPERATION},
    {"create refusing an existing file",
     [](World& w) { return Create(w.fixed, EntryFileBlock(), RM_CREATE_NO_REPLACE); },
     RM_STATUS_FILE_EXISTS},
    {"create over a file this process has open",
     [](World& w) { return Create(w.entry, EntryFileBlock()); }, RM_STATUS_FILE_IN_USE},
    {"create with an empty name", [](World&) { return Create("", EntryFileBlock()); },
     RM_STATUS_INVALID_FILE_NAME},
    {"end without begin", [](World& w) { return w.Call(RM_OP_END_TRANSACTION, w.pb, 0); },
     RM_STATUS_NO_TRANSACTION},
    {"abort without begin", [](World& w) { return w.Call(RM_OP_ABORT_TRANSACTION, w.pb, 0); },
     RM_STATUS_NO_TRANSACTION},
    {"begin inside a transaction",
     [](World& w) {
       w.Call(RM_OP_BEGIN_TRANSACTION, w.pb, 0);
       // The status is kept before the abort, which ends the first transaction so that it does not
       // outlive the row.
       int16_t s = w.Call(RM_OP_BEGIN_TRANSACTION, w.pb, 0);
       w.Call(RM_OP_ABORT_TRANSACTION, w.pb, 0);
       return s;
     },
     RM_STATUS_TRANSACTION_ACTIVE},
    {"BTRCALLID without a client identifier",
     [](World& w) { return BTRCALLID(RM_OP_STOP, w.pb, w.data, &w.len, w.key, 255, 0, nullptr); },
     RM_STATUS_INVALID_OPERATION},
    {"stop", [](World& w) { return w.Call(RM_OP_STOP, nullptr, 0); }, RM_STATUS_SUCCESS},
};

// Causes that need a path on disk.
const Row kLmdbRows[] = {
    {"open in a missing directory",
     [](World& w) { return w.Call(RM_OP_OPEN, w.data + 3000, 0, w.dir.File("no/x.dat").c_str()); },
     RM_STATUS_FILE_NOT_FOUND},
    {"open of an empty file",
     [](World& w) {
       WriteFile(w.dir.File("empty.dat"), "");
       return w.Call(RM_OP_OPEN, w.data + 3000, 0, w.dir.File("empty.dat").c_str());
     },
     RM_STATUS_NOT_A_RECORD_MANAGER_FILE},
    {"open of a text file",
     [](World& w) {
       // 9000 bytes of text, so the refusal rests on the content and not on the file being empty.
       WriteFile(w.dir.File("t.txt"), std::string(9000, 'x'));
       return w.Call(RM_OP_OPEN, w.data + 3000, 0, w.dir.File("t.txt").c_str());
     },
     RM_STATUS_NOT_A_RECORD_MANAGER_FILE},
    {"open of an LMDB file without our specification",
     [](World& w) {
       WriteForeignLmdb(w.dir.File("foreign.mdb"));
       return w.Call(RM_OP_OPEN, w.data + 3000, 0, w.dir.File("foreign.mdb").c_str());
     },
     RM_STATUS_NOT_A_RECORD_MANAGER_FILE},
    {"open of a truncated copy",
     [](World& w) {
       const std::string copy = w.dir.File("cut.dat");
       std::ifstream in(w.entry, std::ios::binary);
       // 12288 is three pages of 4096 bytes. With that page size the copy keeps both LMDB meta
       // pages, so its start looks valid, but the pages after the third are gone.
       std::string head(12288, '\0');
       // If the file is shorter than that, -1 matches no expected status and the row fails instead
       // of testing a copy that was not cut. The cast gives both returns the same type, which the
       // lambda needs.
       if (!in.read(&head[0], std::streamsize(head.size()))) return int16_t(-1);
       WriteFile(copy, head);
       return w.Call(RM_OP_OPEN, w.data + 3000, 0, copy.c_str());
     },
     RM_STATUS_NOT_A_RECORD_MANAGER_FILE},
    {"open of a directory",
     [](World& w) { return w.Call(RM_OP_OPEN, w.data + 3000, 0, w.dir.path().c_str()); },
     RM_STATUS_NOT_A_RECORD_MANAGER_FILE},
    {"create in a missing directory",
     [](World& w) { return Create(w.dir.File("no/x.dat"), EntryFileBlock()); },
     RM_STATUS_CREATE_IO_ERROR},
};

class StatusTableTest : public ::testing::TestWithParam<Backend> {
 protected:
  // Runs before the test body, so the backend is settled before a World creates its files.
  void SetUp() override { RECMGR_USE_BACKEND(GetParam()); }
};

TEST_P(StatusTableTest, EachCauseGivesItsStatus) {
  for (const Row& row : kRows) {
    // Built inside the loop, so each row starts from open blocks and the same records, and the
    // destructor's stop runs before the next row begins.
    World w(GetParam());
    EXPECT_EQ(row.call(w), row.status) << row.cause;
  }
}

TEST(LmdbStatusTableTest, EachCauseOfAPathGivesItsStatus) {
  for (const Row& row : kLmdbRows) {
    // World defaults to the LMDB backend, the one where these paths are real files.
    World w;
    EXPECT_EQ(row.call(w), row.status) << row.cause;
  }
}

// Opening never turns a file that is not ours into one of ours.
TEST(LmdbStatusTableTest, RefusedFilesAreLeftAsTheyWere) {
  World w;
  const std::string empty = w.dir.File("empty.dat");
  WriteFile(empty, "");
  unsigned char pb[RM_POSITION_BLOCK_SIZE];
  EXPECT_EQ(Open(empty, pb), RM_STATUS_NOT_A_RECORD_MANAGER_FILE);
  struct stat st;
  ASSERT_EQ(stat(empty.c_str(), &st), 0);
  // LMDB writes its meta pages into an empty file when it opens one for writing, so a size above 0
  // would show that the refused open had gone that far.
  EXPECT_EQ(st.st_size, 0);
  // A second try must be refused as well: the first left nothing behind that makes the file
  // acceptable.
  EXPECT_EQ(Open(empty, pb), RM_STATUS_NOT_A_RECORD_MANAGER_FILE);
}

TEST(StatusTextTest, EveryStatusHasAMeaning) {
  // The list is written by hand, so a new status is not covered until its number is added here.
  for (int16_t s : {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  11, 12, 18, 20, 21,
                    22, 24, 25, 26, 27, 28, 29, 30, 37, 39, 46, 49, 59, 85, 1000,
                    1001, 1002})
    EXPECT_STRNE(recmgr_status_text(s), "unknown status") << s;
  // One exact text, since the loop above would also pass if the meanings were swapped between
  // numbers.
  EXPECT_STREQ(recmgr_status_text(4), "key value not found");
  EXPECT_STREQ(recmgr_status_text(-7), "unknown status");
}

// Garbage in a block, at every byte that recmgr reads, gives 3 for every
// operation that takes a block.
TEST_P(StatusTableTest, GarbageBlocksGiveFileNotOpen) {
  World w(GetParam());
  std::vector<std::vector<unsigned char>> blocks;
  blocks.push_back(std::vector<unsigned char>(128, 0));
  blocks.push_back(std::vector<unsigned char>(128, 0xFF));
  for (size_t i = 0; i < 16; ++i) {
    // Starts from a block that is really open, so each variant is wrong in a single byte; the copy
    // leaves w.pb itself intact.
    std::vector<unsigned char> b(w.pb, w.pb + 128);
    // XOR with a nonzero value changes any byte, for example 0x00 to 0x5A and 0x5A to 0x00, so no
    // variant equals the real block.
    b[i] ^= 0x5A;
    blocks.push_back(b);
  }
  for (auto& b : blocks)
    for (uint16_t op : {RM_OP_CLOSE, RM_OP_INSERT, RM_OP_GET_EQUAL, RM_OP_GET_NEXT,
                        RM_OP_GET_GREATER_OR_EQUAL, RM_OP_STAT}) {
      // An earlier call may have changed len, and each operation should start with the same buffer
      // length.
      w.len = 3925;
      EXPECT_EQ(w.Call(op, b.data(), 0, "apple"), RM_STATUS_FILE_NOT_OPEN) << op;
    }
  // The real block still reads its record, so none of the closes made with nearly identical blocks
  // closed it by mistake.
  EXPECT_EQ(w.Call(RM_OP_GET_EQUAL, w.pb, 0, "apple"), RM_STATUS_SUCCESS);
}

// GoogleTest runs a TEST_P only through an instantiation. This one covers both parameterised
// tests; the LMDB and status text tests are plain TESTs and run once.
INSTANTIATE_TEST_SUITE_P(Backends, StatusTableTest,
                         ::testing::ValuesIn(kEveryBackend), ParamName);

}  // namespace
