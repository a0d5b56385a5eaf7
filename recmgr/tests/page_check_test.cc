// The open-time page walk: an LMDB file with every kind of page it can
// meet (branch, leaf, overflow, duplicate sub-pages, a DUPFIXED
// sub-database, a free list) checks clean, and each damaged byte of a
// table is found, with the fault it is.
#include <gtest/gtest.h>
#include <lmdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "lmdb/page_check.h"
#include "test_util.h"

namespace recmgr {
namespace {

// Builds a real LMDB file, reads it into a string, damages one spot at a time in a fresh copy and
// compares the fault text the checker returns with the text expected. BuildFile writes the file,
// Locate finds the offset of each kind of page by reading LMDB's raw on-disk fields, and
// DamageTable turns those offsets into patches. The good image and its layout are made once per
// suite and are only read afterwards. The last test leaves images aside and checks a live
// environment after each of many commits. The raw offsets hold for 4096-byte pages with 8-byte
// page numbers.
constexpr uint16_t kBranch = 0x01, kLeaf = 0x02, kOverflow = 0x04, kLeaf2 = 0x20;

// Copied with memcpy because the offsets can be odd: a sub-page starts 17 bytes into its node. The
// value is in the host's byte order, as LMDB writes it.
uint16_t Get16(const std::string& b, size_t at) {
  uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}
uint64_t Get64(const std::string& b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}
void Put16(std::string* b, size_t at, uint16_t v) { std::memcpy(&(*b)[at], &v, 2); }
void Put64(std::string* b, size_t at, uint64_t v) { std::memcpy(&(*b)[at], &v, 8); }
// Inverting all eight bits guarantees a changed byte whatever it held: a leaf's flag byte 0x02
// becomes 0xFD.
void Flip(std::string* b, size_t at) { (*b)[at] = char((*b)[at] ^ 0xFF); }

// The string must outlive the value.
MDB_val Val(const std::string& s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

// Big-endian, so that LMDB's bytewise comparison puts ids in numeric order: 258 ends in the bytes
// 01 02 and sorts after 255, which ends in 00 FF.
std::string Id(uint64_t id) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, id >>= 8) s[size_t(i)] = char(id);
  return s;
}

// Five digits with leading zeros keep key order equal to numeric order and key lengths fixed;
// Locate relies on "dup-00100" being nine bytes.
std::string Name(const char* prefix, int n) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%05d", prefix, n);
  return text;
}

// ASSERT_EQ needs a function that returns void, and it returns from this function only: after a
// failure the caller still goes on to its next line.
void Ok(int rc) { ASSERT_EQ(rc, MDB_SUCCESS) << mdb_strerror(rc); }

// Named databases: "plain" (deep enough for branch pages, one value on
// overflow pages), "dups" (DUPSORT | DUPFIXED ids, as recmgr's indexes:
// three per key in sub-pages, thousands under one key in a sub-database)
// and "scratch", emptied in later commits to fill the free list.
void BuildFile(const std::string& path) {
  MDB_env* env;
  Ok(mdb_env_create(&env));
  // Has to be set before the environment is opened; without it LMDB allows no named databases.
  mdb_env_set_maxdbs(env, 4);
  mdb_env_set_mapsize(env, size_t(64) << 20);
  // With MDB_NOSUBDIR the path is the data file itself rather than a directory, so ReadFile can
  // read it by the same name.
  Ok(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0644));
  MDB_txn* txn;
  MDB_dbi plain, dups, scratch;
  Ok(mdb_txn_begin(env, nullptr, 0, &txn));
  Ok(mdb_dbi_open(txn, "plain", MDB_CREATE, &plain));
  Ok(mdb_dbi_open(txn, "dups", MDB_CREATE | MDB_DUPSORT | MDB_DUPFIXED, &dups));
  Ok(mdb_dbi_open(txn, "scratch", MDB_CREATE, &scratch));
  for (int i = 0; i < 1500; ++i) {
    const std::string key = Name("plain-", i), value(100, char('a' + i % 26));
    MDB_val k = Val(key), v = Val(value);
    Ok(mdb_put(txn, plain, &k, &v, 0));
  }
  // Far more than a node on a 4096-byte page may hold, so LMDB moves the value to an overflow run:
  // 10000 bytes and a 16-byte header take three pages.
  const std::string big_key = "plain-big", big(10000, 'z');
  MDB_val bk = Val(big_key), bv = Val(big);
  Ok(mdb_put(txn, plain, &bk, &bv, 0));
  for (int i = 0; i < 200; ++i)
    for (uint64_t d = 0; d < 3; ++d) {
      // Key i gets the ids i, 1000 + i and 2000 + i. Three 8-byte values are few enough to stay in
      // a sub-page inside the key's own node.
      const std::string key = Name("dup-", i), id = Id(d * 1000 + uint64_t(i));
      MDB_val k = Val(key), v = Val(id);
      Ok(mdb_put(txn, dups, &k, &v, 0));
    }
  // 3000 ids of 8 bytes are 24000 bytes, too many for one page, so LMDB gives this key a
  // sub-database, whose leaves are LEAF2 pages.
  for (uint64_t d = 0; d < 3000; ++d) {
    const std::string key = "dup-many", id = Id(d);
    MDB_val k = Val(key), v = Val(id);
    Ok(mdb_put(txn, dups, &k, &v, 0));
  }
  for (int i = 0; i < 20; ++i) {
    const std::string key = Name("scratch-", i), value(30, 's');
    MDB_val k = Val(key), v = Val(value);
    Ok(mdb_put(txn, scratch, &k, &v, 0));
  }
  Ok(mdb_txn_commit(txn));
  // Deletes keys 0 to 4, then 10 to 14, in a commit each. LMDB writes changed pages to new places
  // and records the replaced ones in the free list, which gives the free-list cases something to
  // damage.
  for (int round = 0; round < 2; ++round) {
    Ok(mdb_txn_begin(env, nullptr, 0, &txn));
    for (int i = round * 10; i < round * 10 + 5; ++i) {
      const std::string key = Name("scratch-", i);
      MDB_val k = Val(key);
      // The handle was opened in the first transaction and stays usable in later ones because that
      // transaction committed.
      Ok(mdb_del(txn, scratch, &k, nullptr));
    }
    Ok(mdb_txn_commit(txn));
  }
  mdb_env_close(env);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Where the pages of each kind are in the built file.  Only the last two
// commits left stale copies behind, and only of leaf pages, so every
// branch, LEAF2 and overflow page found by its flags is in use.
struct Layout {
  size_t psize = 0;
  size_t meta = 0;  // offset of the current meta page
  uint64_t txnid = 0, last = 0;
  // Byte offsets into the image. 0 stands for not found, which no real hit can be, since page 0 is
  // a meta page.
  size_t leaf = 0, branch = 0, leaf2 = 0, overflow = 0, subpage = 0, main_root = 0;
  size_t plain_record = 0;  // the MDB_db of "plain" inside the main database
  size_t free_value = 0;    // the first free-list value
};

// A page's 16-byte header is followed by an array of 2-byte node offsets, each counted from the
// start of the page.
size_t NodeAt(const std::string& b, size_t page, size_t i) {
  return page + Get16(b, page + 16 + 2 * i);
}

// The header's lower field, at 12, marks the end of the offset array, so a lower of 22 means (22 -
// 16) / 2 = 3 nodes. In a node the key size is at 6 and the key at 8. Returns 0 if no key matches.
size_t FindNode(const std::string& b, size_t page, const std::string& key) {
  const size_t n = (Get16(b, page + 12) - 16u) / 2;
  for (size_t i = 0; i < n; ++i) {
    const size_t node = NodeAt(b, page, i);
    if (Get16(b, node + 6) == key.size() && b.compare(node + 8, key.size(), key) == 0) return node;
  }
  return 0;
}

// Starts at page 2, after the two meta pages. The flags must match exactly, so a search for plain
// leaves does not return a LEAF2 page, which carries both bits. An empty needle accepts the first
// page with those flags.
size_t FindPage(const std::string& b, const Layout& l, uint16_t flags, const std::string& needle) {
  for (uint64_t p = 2; p <= l.last; ++p) {
    const size_t at = p * l.psize;
    if (Get16(b, at + 10) == flags &&
        (needle.empty() || b.substr(at, l.psize).find(needle) != std::string::npos))
      return at;
  }
  return 0;
}

// In a meta page the free list's root is at 80, the main database's root at 128, the last page
// number at 136 and the transaction id at 144.
Layout Locate(const std::string& b) {
  Layout l;
  l.psize = 4096;
  // LMDB writes its two meta pages in turn, so the one with the higher transaction id describes
  // the latest commit.
  l.meta = Get64(b, 144) > Get64(b, l.psize + 144) ? 0 : l.psize;
  l.txnid = Get64(b, l.meta + 144);
  l.last = Get64(b, l.meta + 136);
  l.leaf = FindPage(b, l, kLeaf, "plain-00700");
  l.branch = FindPage(b, l, kBranch, "plain-");
  l.leaf2 = FindPage(b, l, kLeaf | kLeaf2, "");
  l.overflow = FindPage(b, l, kOverflow, "");
  const size_t dup_page = FindPage(b, l, kLeaf, "dup-00100");
  const size_t dup_node = FindNode(b, dup_page, "dup-00100");
  // Flag 0x04 marks a node whose data holds duplicates. The sub-page is that data, after the
  // 8-byte node header and the 9-byte key.
  if (dup_node && Get16(b, dup_node + 4) == 0x04) l.subpage = dup_node + 8 + 9;
  l.main_root = Get64(b, l.meta + 128) * l.psize;
  const size_t plain = FindNode(b, l.main_root, "plain");
  // The main database keeps a named database's record as the data of the node under its name: 8
  // bytes of node header, then the 5 bytes of "plain".
  if (plain) l.plain_record = plain + 8 + 5;
  const size_t free_leaf = Get64(b, l.meta + 80) * l.psize;
  // A free-list key is an 8-byte transaction id. The value after it starts with a count of pages,
  // followed by the page numbers, 8 bytes each.
  l.free_value = NodeAt(b, free_leaf, 0) + 8 + 8;
  return l;
}

class PageCheckTest : public ::testing::Test {
 protected:
  // The scratch directory is needed only here: the tests work on the bytes kept in good_, not on
  // the file.
  static void SetUpTestSuite() {
    recmgr_test::ScratchDir dir;
    const std::string path = dir.File("pages.mdb");
    BuildFile(path);
    good_ = new std::string(ReadFile(path));
    layout_ = new Layout(Locate(*good_));
  }
  static void TearDownTestSuite() {
    delete good_;
    delete layout_;
  }
  static PageCheckResult Check(const std::string& b, uint64_t txnid) {
    return CheckLmdbImage(reinterpret_cast<const uint8_t*>(b.data()), b.size(), 4096, txnid);
  }
  static std::string* good_;
  static Layout* layout_;
};
std::string* PageCheckTest::good_ = nullptr;
Layout* PageCheckTest::layout_ = nullptr;

TEST_F(PageCheckTest, EveryKindOfPageIsThere) {
  const Layout& l = *layout_;
  // LMDB takes its page size from the system when it creates a file, while Locate and Check use
  // 4096.
  ASSERT_EQ(sysconf(_SC_PAGESIZE), 4096);
  // The offset of the current meta page is left out, because there 0 is a valid answer.
  for (size_t at : {l.leaf, l.branch, l.leaf2, l.overflow, l.subpage, l.main_root, l.plain_record})
    EXPECT_NE(at, 0u);
  EXPECT_GE(Get64(*good_, l.free_value), 1u) << "the free list has pages";
}

TEST_F(PageCheckTest, AnUndamagedFileChecksClean) {
  const PageCheckResult r = Check(*good_, layout_->txnid);
  EXPECT_TRUE(r.ok) << r.fault << " on page " << r.page;
}

// The fault is compared as text, so it has to match the checker's message word for word.
struct Damage {
  std::string name;
  std::function<void(std::string*, const Layout&)> apply;
  const char* fault;
};

constexpr char kBounds[] = "page bounds out of range";
constexpr char kFlags[] = "page flags wrong for its place";
constexpr char kRange[] = "page number out of range";
constexpr char kTwice[] = "page reached twice";

std::vector<Damage> DamageTable() {
  std::vector<Damage> rows;
  // Both bytes of lower, upper and flags, on each kind of tree page.
  struct Where {
    const char* what;
    // A pointer to a member, not an offset: the table is built without a layout, and the offset is
    // looked up when the damage is applied.
    size_t Layout::*page;
  };
  // Bytes 10 and 11 are the flags, 12 and 13 lower, 14 and 15 upper. Upper's high byte is tested
  // on all four kinds: it is at most 0x10 on a 4096-byte page, so inverted it is at least 0xEF,
  // far past the page's end.
  for (Where w : {Where{"leaf", &Layout::leaf}, Where{"branch", &Layout::branch},
                  Where{"LEAF2 leaf", &Layout::leaf2}, Where{"sub-page", &Layout::subpage}})
    for (size_t byte = 10; byte < 16; ++byte) {
      const bool sub = w.page == &Layout::subpage;
      // A LEAF2 page has no nodes: its upper is never read, and a smaller
      // one is harmless.
      if ((w.page == &Layout::leaf2 || sub) && byte == 14) continue;
      static const char* const kField[] = {"flags", "flags", "lower", "lower", "upper", "upper"};
      const char* fault = byte < 12 ? (sub ? "sub-page flags wrong" : kFlags) : kBounds;
      rows.push_back(
          {std::string(w.what) + " " + kField[byte - 10] + " byte " + std::to_string(byte),
           [w, byte](std::string* b, const Layout& l) { Flip(b, l.*w.page + byte); }, fault});
    }
  // A branch node holds its child's page number in its first six bytes: the low 32 bits at 0 and
  // 2, the next 16 at 4, where a leaf node has its flags.
  auto child = [](const std::string& b, const Layout& l, size_t i) {
    return NodeAt(b, l.branch, i);
  };
  rows.push_back({"child past the end",
                  [child](std::string* b, const Layout& l) {
                    // Both low halves are written, so the child becomes exactly last + 1, the
                    // first number out of range.
                    Put16(b, child(*b, l, 0), uint16_t(l.last + 1));
                    Put16(b, child(*b, l, 0) + 2, 0);
                  },
                  kRange});
  rows.push_back(
      {"child far past the end",
       [child](std::string* b, const Layout& l) { Put16(b, child(*b, l, 0) + 4, 0x100); }, kRange});
  rows.push_back({"child is a meta page",
                  [child](std::string* b, const Layout& l) {
                    // Page 1 lies inside the file but is a meta page, so the range of valid
                    // children has a lower end too.
                    Put16(b, child(*b, l, 0), 1);
                    Put16(b, child(*b, l, 0) + 2, 0);
                  },
                  kRange});
  rows.push_back({"child is its own parent (a cycle)",
                  [child](std::string* b, const Layout& l) {
                    Put16(b, child(*b, l, 1), uint16_t(l.branch / l.psize));
                    Put16(b, child(*b, l, 1) + 2, 0);
                  },
                  kTwice});
  rows.push_back({"two children on one page",
                  [child](std::string* b, const Layout& l) {
                    std::memcpy(&(*b)[child(*b, l, 1)], &(*b)[child(*b, l, 0)], 4);
                  },
                  kTwice});
  rows.push_back({"leaf header names another page",
                  [](std::string* b, const Layout& l) { Put64(b, l.leaf, Get64(*b, l.leaf) + 1); },
                  "page header names another page"});
  rows.push_back({"node offset past the page",
                  [](std::string* b, const Layout& l) { Put16(b, l.leaf + 16, 0xFFFE); },
                  "node offset out of range"});
  rows.push_back(
      {"key size past the page",
       [](std::string* b, const Layout& l) { Put16(b, NodeAt(*b, l.leaf, 0) + 6, 0x7FFF); },
       "key runs past its page"});
  rows.push_back(
      {"data size past the page",
       [](std::string* b, const Layout& l) { Put16(b, NodeAt(*b, l.leaf, 0) + 2, 0x7FFF); },
       "node data runs past its page"});
  rows.push_back({"two leaf keys swapped",
                  [](std::string* b, const Layout& l) {
                    // Swaps the two offsets and not the nodes, so each node remains whole and only
                    // the order of the keys is wrong.
                    const uint16_t first = Get16(*b, l.leaf + 16);
                    Put16(b, l.leaf + 16, Get16(*b, l.leaf + 18));
                    Put16(b, l.leaf + 18, first);
                  },
                  "keys out of order"});
  rows.push_back({"fixed duplicates swapped",
                  [](std::string* b, const Layout& l) {
                    // A LEAF2 page has no offset array: its values, here 8-byte ids, lie side by
                    // side from byte 16.
                    std::string first = b->substr(l.leaf2 + 16, 8);
                    b->replace(l.leaf2 + 16, 8, b->substr(l.leaf2 + 24, 8));
                    b->replace(l.leaf2 + 24, 8, first);
                  },
                  "keys out of order"});
  rows.push_back({"overflow page count zero",
                  [](std::string* b, const Layout& l) { Put16(b, l.overflow + 12, 0); },
                  "overflow pages out of range"});
  rows.push_back({"overflow run past the end",
                  [](std::string* b, const Layout& l) { Put16(b, l.overflow + 14, 0x7FFF); },
                  "overflow pages out of range"});
  rows.push_back({"overflow page flags",
                  [](std::string* b, const Layout& l) { Flip(b, l.overflow + 10); }, kFlags});
  rows.push_back({"named database deeper than its tree",
                  [](std::string* b, const Layout& l) {
                    // Depth is at 6 in the database record. One level too many makes the walk
                    // expect a branch page where the leaves are; in the next row a depth of 1
                    // makes it expect a leaf at the root, which is a branch.
                    Put16(b, l.plain_record + 6, uint16_t(Get16(*b, l.plain_record + 6) + 1));
                  },
                  kFlags});
  rows.push_back({"named database shallower than its tree",
                  [](std::string* b, const Layout& l) { Put16(b, l.plain_record + 6, 1); },
                  kFlags});
  rows.push_back({"named database of depth 40",
                  [](std::string* b, const Layout& l) { Put16(b, l.plain_record + 6, 40); },
                  "tree depth out of range"});
  rows.push_back(
      {"named database root past the end",
       [](std::string* b, const Layout& l) { Put64(b, l.plain_record + 40, l.last + 5); }, kRange});
  rows.push_back({"named database flags",
                  [](std::string* b, const Layout& l) { Put16(b, l.plain_record + 4, 0x8000); },
                  "unknown database flags"});
  rows.push_back({"main root past the end",
                  [](std::string* b, const Layout& l) { Put64(b, l.meta + 128, l.last + 1); },
                  kRange});
  rows.push_back({"free list root past the end",
                  [](std::string* b, const Layout& l) { Put64(b, l.meta + 80, uint64_t(1) << 40); },
                  kRange});
  rows.push_back(
      {"last page past the end of the file",
       [](std::string* b, const Layout& l) { Put64(b, l.meta + 136, b->size() / l.psize); },
       "last page beyond the end of the file"});
  rows.push_back({"meta magic", [](std::string* b, const Layout& l) { Flip(b, l.meta + 16); },
                  "meta page header"});
  rows.push_back(
      {"free list longer than its value",
       [](std::string* b, const Layout& l) { Put64(b, l.free_value, uint64_t(1) << 40); },
       "free list longer than its value"});
  rows.push_back(
      {"free page also in use",
       [](std::string* b, const Layout& l) { Put64(b, l.free_value + 8, l.main_root / l.psize); },
       kTwice});
  rows.push_back({"free page past the end",
                  [](std::string* b, const Layout& l) { Put64(b, l.free_value + 8, l.last + 1); },
                  kRange});
  return rows;
}

TEST_F(PageCheckTest, EachDamageIsFound) {
  for (const Damage& row : DamageTable()) {
    // A fresh copy for each row, so that one row's damage cannot hide or cause another's fault.
    std::string b = *good_;
    row.apply(&b, *layout_);
    const PageCheckResult r = Check(b, layout_->txnid);
    EXPECT_FALSE(r.ok) << row.name;
    // Damage has to be told apart from a snapshot that is no longer in the file.
    EXPECT_FALSE(r.snapshot_gone) << row.name;
    EXPECT_STREQ(r.fault ? r.fault : "(none)", row.fault) << row.name << " (page " << r.page << ")";
  }
}

TEST_F(PageCheckTest, ShortImagesAndLostSnapshots) {
  PageCheckResult r = Check(good_->substr(0, good_->size() - 4096), layout_->txnid);
  EXPECT_STREQ(r.fault, "last page beyond the end of the file");
  // One page holds only the first of the two meta pages.
  r = Check(good_->substr(0, 4096), layout_->txnid);
  EXPECT_FALSE(r.ok);
  // Neither meta page has this transaction id, so the snapshot asked for cannot be found; that is
  // reported by snapshot_gone.
  r = Check(*good_, layout_->txnid + 2);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.snapshot_gone);
}

// Many commits of puts and deletes, with a reader now and then pinning an
// old snapshot: every state LMDB leaves checks clean, through an open
// environment as recmgr checks it.
TEST(PageCheckLiveTest, EveryCommittedStateChecksClean) {
  recmgr_test::ScratchDir dir;
  const std::string path = dir.File("live.mdb");
  MDB_env* env;
  Ok(mdb_env_create(&env));
  mdb_env_set_maxdbs(env, 4);
  mdb_env_set_mapsize(env, size_t(64) << 20);
  // MDB_NOTLS ties reader slots to transactions instead of threads, so this one thread can keep
  // the pinned reader open while it runs other transactions.
  Ok(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0644));
  // A fixed seed gives the same commits on each run, so the round named in a failure can be
  // reached again.
  std::mt19937 random(7);
  MDB_txn* pinned = nullptr;
  for (int round = 0; round < 120; ++round) {
    MDB_txn* txn;
    MDB_dbi records, index;
    Ok(mdb_txn_begin(env, nullptr, 0, &txn));
    Ok(mdb_dbi_open(txn, "records", MDB_CREATE, &records));
    Ok(mdb_dbi_open(txn, "index.0", MDB_CREATE | MDB_DUPSORT | MDB_DUPFIXED, &index));
    for (int n = 0; n < 60; ++n) {
      const uint64_t id = random() % 3000;
      // The index key follows from the id alone, so a later delete of the same id names the very
      // pair that was put. Id 200 gives k-00006, and at most 31 ids share a key.
      const std::string id_bytes = Id(id), key_bytes = Name("k-", int(id % 97));
      // About one value in three has 3000 to 7999 bytes and goes to overflow pages; the others, of
      // 40 to 239 bytes, stay in their leaf.
      const std::string value(random() % 3 ? 40 + random() % 200 : 3000 + random() % 5000, 'r');
      MDB_val k = Val(id_bytes), key = Val(key_bytes), v = Val(value), idv = Val(id_bytes);
      if (random() % 4 == 0) {
        // The result is not checked, because the random id may not be stored at the time.
        mdb_del(txn, records, &k, nullptr);
        mdb_del(txn, index, &key, &idv);
      } else {
        Ok(mdb_put(txn, records, &k, &v, 0));
        // Putting a pair that is already there succeeds and adds nothing, so an id put twice keeps
        // one index entry.
        Ok(mdb_put(txn, index, &key, &idv, 0));
      }
    }
    Ok(mdb_txn_commit(txn));
    // From round 3 on, every tenth round moves the reader to the newest snapshot. While it is
    // held, LMDB may not reuse the pages freed after it, so the free list grows; after the move
    // they can be taken again.
    if (round % 10 == 3) {
      if (pinned) mdb_txn_abort(pinned);
      Ok(mdb_txn_begin(env, nullptr, MDB_RDONLY, &pinned));
    }
    ASSERT_EQ(CheckLmdbPages(env), RM_STATUS_SUCCESS) << "after commit " << round;
  }
  // LMDB requires all transactions to be finished before the environment is closed.
  if (pinned) mdb_txn_abort(pinned);
  mdb_env_close(env);
}

}  // namespace
}  // namespace recmgr
