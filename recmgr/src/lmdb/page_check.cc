// page_check.cc - the walk behind CheckLmdbPages.
//
// LMDB's on-disk layout (0.9), in words of its build (W: 8 bytes on
// 64-bit systems, 4 on 32-bit Windows; page numbers, transaction ids and
// counts are words, so a file belongs to builds of one word size): every
// page starts with a W + 8-byte header (page number W, pad 2, flags 2,
// lower 2, upper 2; an overflow page holds its page count where lower and
// upper would be), then an
// array of 2-byte node offsets growing up from the header while the nodes
// grow down from the page's end.  A node is 8 bytes (data size, or child
// page number in a branch, over lo, hi and flags; then the key size),
// the key, then the data.  LEAF2 pages hold fixed-size keys packed after
// the header instead.  A database record (MDB_db) is 8 + 5 W bytes: pad
// 4, flags 2, depth 2, four counts, root.  Each read is bounds-checked
// against its page (or sub-page) first, and each page against the image.
#include "lmdb/page_check.h"


#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "failure.h"
#include "lmdb/layout.h"
#include "platform/files.h"
#include "lmdb/status.h"
#include "recmgr.h"

namespace recmgr {
namespace {

constexpr size_t kWord = sizeof(size_t);  // LMDB's pgno_t and txnid_t
constexpr size_t kPageHeader = kWord + 8;
constexpr size_t kHeaderPad = kWord, kHeaderFlags = kWord + 2, kHeaderLower = kWord + 4,
                 kHeaderUpper = kWord + 6, kHeaderPages = kWord + 4;
constexpr size_t kNodeHeader = 8;
constexpr size_t kDbRecord = 8 + 5 * kWord;
constexpr size_t kDbRoot = 8 + 4 * kWord;
constexpr unsigned kNumMetas = 2;
constexpr unsigned kMaxDepth = 32;  // LMDB's cursor stack
constexpr uint32_t kDataVersion = 1;
constexpr uint64_t kNoPage = kWord == 8 ? ~uint64_t(0) : uint64_t(0xFFFFFFFFu);

// Page flags.
constexpr uint16_t kBranch = 0x01, kLeaf = 0x02, kOverflow = 0x04, kMeta = 0x08, kDirty = 0x10,
                   kLeaf2 = 0x20, kSubPage = 0x40;
// Node flags.
constexpr uint16_t kBigData = 0x01, kSubData = 0x02, kDupData = 0x04;
// Database flags that a file keeps.
constexpr uint16_t kPersistentDbFlags =
    MDB_REVERSEKEY | MDB_DUPSORT | MDB_INTEGERKEY | MDB_DUPFIXED | MDB_INTEGERDUP | MDB_REVERSEDUP;

// Offsets in a meta page.
// (64-bit: 16, 20, 40, 88, 136, 144, 152.)
constexpr size_t kMetaMagic = kPageHeader, kMetaVersion = kMetaMagic + 4,
                 kMetaFreeDb = kMetaVersion + 4 + 2 * kWord, kMetaMainDb = kMetaFreeDb + kDbRecord,
                 kMetaLastPage = kMetaMainDb + kDbRecord, kMetaTxnId = kMetaLastPage + kWord,
                 kMetaEnd = kMetaTxnId + kWord;

uint16_t U16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint64_t U64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// A word of LMDB's build: a page number, a transaction id, a count.
uint64_t Word(const uint8_t* p) { return kWord == 8 ? U64(p) : U32(p); }

struct DbRecord {
  uint32_t pad;  // LEAF2 key size in a DUPFIXED sub-database
  uint16_t flags;
  uint16_t depth;
  uint64_t root;
};

DbRecord ReadDb(const uint8_t* p) {
  return DbRecord{U32(p), U16(p + 4), U16(p + 6), Word(p + kDbRoot)};
}

enum class Kind { kFree, kMain, kUser, kDups };
enum class Order { kBytes, kInteger, kNone };

// What a tree's pages must look like.
struct Tree {
  Kind kind;
  uint16_t flags;  // the database's own flags (a kDups tree: its owner's)
  unsigned depth;
  Order order;
  size_t leaf2_size;  // LEAF2 leaves of this size, or 0
};

struct Key {
  const uint8_t* data;
  size_t size;
};

// A database's name as read from the file, fit to be shown: it may be
// damaged too.
std::string Printable(Key name) {
  std::string text;
  for (size_t i = 0; i < name.size && i < 64; ++i) {
    const char c = static_cast<char>(name.data[i]);
    text += c >= 0x20 && c < 0x7F ? c : '?';
  }
  return text;
}

class Walker {
 public:
  Walker(const uint8_t* image, size_t psize, uint64_t last, std::vector<uint64_t>* seen)
      : image_(image), psize_(psize), last_(last), seen_(*seen) {}

  PageCheckResult result;

  // A salvage: the walk goes on past each fault, passing over the page or
  // entry it was found in, reads only the database named `only` (and the
  // main tree that leads to it), and hands each of its entries to visit.
  struct Salvage {
    std::string only;
    std::function<void(Key key, const uint8_t* data, size_t size)> visit;
    SalvageCounts counts;
    bool reached = false;  // the database's record was found
  };
  void SalvageInto(Salvage* salvage) { salvage_ = salvage; }

  bool Fail(uint64_t page, const char* fault) {
    if (result.ok) {
      result.ok = false;
      result.page = page;
      result.fault = fault;
      result.database = database_;
    }
    return false;
  }

  // In a salvage, forgets the fault just found, so that the walk goes on
  // past it; otherwise false.
  bool Forgive() {
    if (salvage_ == nullptr) return false;
    result = PageCheckResult{};
    return true;
  }

  // Walks a tree; name is whose it is, for the report of a fault.
  bool WalkNamedDb(const DbRecord& db, Kind kind, const std::string& name, uint64_t where) {
    database_ = name;
    return WalkDb(db, kind, 0, where);
  }

  bool WalkDb(const DbRecord& db, Kind kind, uint16_t owner_flags, uint64_t where) {
    if (db.root == kNoPage) return db.depth == 0 || Fail(where, "empty tree with a depth");
    if (db.depth == 0 || db.depth > kMaxDepth) return Fail(where, "tree depth out of range");
    Tree t{kind, kind == Kind::kDups ? owner_flags : db.flags, db.depth, Order::kBytes, 0};
    if (kind == Kind::kFree) {
      t.order = Order::kInteger;
    } else if (kind == Kind::kDups) {
      if (owner_flags & MDB_REVERSEDUP) t.order = Order::kNone;
      if (owner_flags & MDB_INTEGERDUP) t.order = Order::kInteger;
      if (owner_flags & MDB_DUPFIXED) {
        if (db.pad == 0 || db.pad > psize_ - kPageHeader)
          return Fail(where, "fixed duplicate size out of range");
        t.leaf2_size = db.pad;
      }
    } else {
      if (db.flags & ~kPersistentDbFlags) return Fail(where, "unknown database flags");
      if (db.flags & MDB_REVERSEKEY) t.order = Order::kNone;
      if (db.flags & MDB_INTEGERKEY) t.order = Order::kInteger;
    }
    if (kind == Kind::kFree) t.flags = 0;  // there: the environment's flags
    return Claim(db.root, where) && WalkPage(db.root, 1, t);
  }

 private:
  bool Seen(uint64_t pgno) const { return (seen_[pgno / 64] >> (pgno % 64)) & 1; }
  void Mark(uint64_t pgno) { seen_[pgno / 64] |= uint64_t(1) << (pgno % 64); }

  // Claims page pgno for the walk: in range and not claimed before (a
  // cycle, or two parents sharing a child).
  bool Claim(uint64_t pgno, uint64_t from) {
    if (pgno < kNumMetas || pgno > last_) return Fail(from, "page number out of range");
    if (Seen(pgno)) return Fail(pgno, "page reached twice");
    Mark(pgno);
    return true;
  }

  // Keys in order under the tree's comparison.
  bool InOrder(const Tree& t, Key a, Key b, uint64_t pgno) {
    switch (t.order) {
      case Order::kNone:
        return true;
      case Order::kInteger: {
        if (a.size != b.size || (a.size != 4 && a.size != 8))
          return Fail(pgno, "integer key of a wrong size");
        const uint64_t x = a.size == 8 ? U64(a.data) : U32(a.data);
        const uint64_t y = b.size == 8 ? U64(b.data) : U32(b.data);
        return x <= y || Fail(pgno, "keys out of order");
      }
      case Order::kBytes:
        break;
    }
    const size_t n = a.size < b.size ? a.size : b.size;
    const int c = n ? std::memcmp(a.data, b.data, n) : 0;
    return c < 0 || (c == 0 && a.size <= b.size) || Fail(pgno, "keys out of order");
  }

  // The node count of a page or sub-page of size bytes at p.  LMDB keeps
  // lower at the end of the offset array and, where there are nodes,
  // upper and every node on an even offset; a flipped byte breaks that.
  bool Bounds(const uint8_t* p, size_t size, bool nodes, uint64_t pgno, size_t* count) {
    const size_t lower = U16(p + kHeaderLower), upper = U16(p + kHeaderUpper);
    if (lower < kPageHeader || lower > upper || upper > size || (lower & 1) != 0 ||
        (nodes && (upper & 1) != 0))
      return Fail(pgno, "page bounds out of range");
    *count = (lower - kPageHeader) / 2;
    return *count > 0 || Fail(pgno, "page without entries");
  }

  // Node i of a page or sub-page: its offset and key, all inside size.
  bool Node(const uint8_t* p, size_t size, size_t i, uint64_t pgno, size_t* offset, Key* key) {
    const size_t off = U16(p + kPageHeader + 2 * i);
    if (off < U16(p + kHeaderUpper) || off + kNodeHeader > size || (off & 1) != 0)
      return Fail(pgno, "node offset out of range");
    const size_t ksize = U16(p + off + 6);
    if (off + kNodeHeader + ksize > size) return Fail(pgno, "key runs past its page");
    *offset = off;
    *key = Key{p + off + kNodeHeader, ksize};
    return true;
  }

  bool WalkPage(uint64_t pgno, unsigned level, const Tree& t) {
    const uint8_t* p = image_ + pgno * psize_;
    const bool leaf = level == t.depth;
    const uint16_t want = leaf ? (t.leaf2_size ? kLeaf | kLeaf2 : kLeaf) : kBranch;
    if (Word(p) != pgno) return Fail(pgno, "page header names another page");
    if (U16(p + kHeaderFlags) != want) return Fail(pgno, "page flags wrong for its place");
    if (leaf && t.leaf2_size) return WalkLeaf2(p, psize_, t.leaf2_size, pgno, t);
    size_t count;
    if (!Bounds(p, psize_, true, pgno, &count)) return false;
    Key prev{nullptr, 0};
    for (size_t i = 0; i < count; ++i) {
      size_t off;
      Key key;
      if (!Node(p, psize_, i, pgno, &off, &key)) {
        if (!Forgive()) return false;
        ++salvage_->counts.skipped_entries;
        continue;
      }
      // A branch's first key is never compared: it stands for all below.
      // Order only matters to a search: a salvage reads on.
      if (i > (leaf ? 0 : 1) && !InOrder(t, prev, key, pgno) && !Forgive()) return false;
      prev = key;
      if (!leaf) {
        const uint64_t child =
            U16(p + off) | uint64_t(U16(p + off + 2)) << 16 | uint64_t(U16(p + off + 4)) << 32;
        if (!Claim(child, pgno) || !WalkPage(child, level + 1, t)) {
          if (!Forgive()) return false;
          ++salvage_->counts.skipped_pages;
        }
      } else if (!WalkLeafNode(p, off, key, pgno, t)) {
        if (!Forgive()) return false;
        ++salvage_->counts.skipped_entries;
      }
    }
    return true;
  }

  bool WalkLeafNode(const uint8_t* p, size_t off, Key key, uint64_t pgno, const Tree& t) {
    const uint16_t flags = U16(p + off + 4);
    const size_t dsize = U16(p + off) | size_t(U16(p + off + 2)) << 16;
    const size_t at = off + kNodeHeader + key.size;  // the data, in page
    const uint8_t* data = p + at;
    const bool dupsort = t.kind != Kind::kDups && (t.flags & MDB_DUPSORT);
    if (flags == kBigData) {
      if (dupsort || t.kind == Kind::kDups)
        return Fail(pgno, "large value in a sorted-duplicate database");
      if (at + kWord > psize_) return Fail(pgno, "node data runs past its page");
      if (!WalkOverflow(Word(data), dsize, pgno, &data)) return false;
      Visit(t, key, data, dsize);
      return t.kind != Kind::kFree || CheckFreeList(data, dsize, pgno);
    }
    if (at + dsize > psize_) return Fail(pgno, "node data runs past its page");
    switch (flags) {
      case 0:
        if (t.kind == Kind::kDups && dsize != 0) return Fail(pgno, "duplicate with data");
        Visit(t, key, data, dsize);
        return t.kind != Kind::kFree || CheckFreeList(data, dsize, pgno);
      case kSubData:
        if (t.kind != Kind::kMain || dupsort)
          return Fail(pgno, "named database outside the main database");
        if (dsize != kDbRecord) return Fail(pgno, "database record size");
        if (salvage_ != nullptr) {
          if (Printable(key) != salvage_->only) return true;
          salvage_->reached = true;
        }
        {
          const std::string owner = database_;
          if (!WalkNamedDb(ReadDb(data), Kind::kUser, Printable(key), pgno))
            return false;
          database_ = owner;
          return true;
        }
      case kDupData:
        if (!dupsort) return Fail(pgno, "duplicates in a unique-key database");
        return WalkSubPage(data, dsize, pgno, t);
      case kDupData | kSubData:
        if (!dupsort) return Fail(pgno, "duplicates in a unique-key database");
        if (dsize != kDbRecord) return Fail(pgno, "database record size");
        return WalkDb(ReadDb(data), Kind::kDups, t.flags, pgno);
      default:
        return Fail(pgno, "node flags not known");
    }
  }

  // An entry of the database a salvage reads.
  void Visit(const Tree& t, Key key, const uint8_t* data, size_t size) {
    if (salvage_ != nullptr && t.kind == Kind::kUser && database_ == salvage_->only)
      salvage_->visit(key, data, size);
  }

  // A key's duplicates kept inside its node: a leaf page of size bytes.
  bool WalkSubPage(const uint8_t* sp, size_t size, uint64_t pgno, const Tree& owner) {
    if (size < kPageHeader) return Fail(pgno, "sub-page too small");
    const bool fixed = owner.flags & MDB_DUPFIXED;
    const uint16_t want = kLeaf | kSubPage | (fixed ? kLeaf2 : 0);
    // LMDB leaves its dirty mark on sub-pages; it means nothing there.
    if ((U16(sp + kHeaderFlags) & ~kDirty) != want) return Fail(pgno, "sub-page flags wrong");
    Tree t{Kind::kDups, owner.flags, 1, Order::kBytes, 0};
    if (owner.flags & MDB_REVERSEDUP) t.order = Order::kNone;
    if (owner.flags & MDB_INTEGERDUP) t.order = Order::kInteger;
    if (fixed) return WalkLeaf2(sp, size, U16(sp + kHeaderPad), pgno, t);
    size_t count;
    if (!Bounds(sp, size, true, pgno, &count)) return false;
    Key prev{nullptr, 0};
    for (size_t i = 0; i < count; ++i) {
      size_t off;
      Key key;
      if (!Node(sp, size, i, pgno, &off, &key)) return false;
      if (U16(sp + off + 4) != 0 || U16(sp + off) != 0 || U16(sp + off + 2) != 0)
        return Fail(pgno, "duplicate with data");
      if (i > 0 && !InOrder(t, prev, key, pgno)) return false;
      prev = key;
    }
    return true;
  }

  // Fixed-size keys packed after the header (DUPFIXED duplicates).
  bool WalkLeaf2(const uint8_t* p, size_t size, size_t ksize, uint64_t pgno, const Tree& t) {
    size_t count;
    if (!Bounds(p, size, false, pgno, &count)) return false;
    if (ksize == 0 || count > (size - kPageHeader) / ksize)
      return Fail(pgno, "fixed-size keys run past their page");
    for (size_t i = 1; i < count; ++i)
      if (!InOrder(t, Key{p + kPageHeader + (i - 1) * ksize, ksize},
                   Key{p + kPageHeader + i * ksize, ksize}, pgno))
        return false;
    return true;
  }

  // A value too large for its leaf, in a run of pages of its own.
  bool WalkOverflow(uint64_t first, size_t dsize, uint64_t from, const uint8_t** data) {
    if (!Claim(first, from)) return false;
    const uint8_t* p = image_ + first * psize_;
    if (Word(p) != first) return Fail(first, "page header names another page");
    if (U16(p + kHeaderFlags) != kOverflow) return Fail(first, "page flags wrong for its place");
    const uint64_t pages = U32(p + kHeaderPages);
    if (pages == 0 || pages - 1 > last_ - first) return Fail(first, "overflow pages out of range");
    if (kPageHeader + uint64_t(dsize) > pages * psize_)
      return Fail(first, "value longer than its overflow pages");
    for (uint64_t q = first + 1; q < first + pages; ++q)
      if (!Claim(q, first)) return false;
    *data = p + kPageHeader;
    return true;
  }

  // A free-list value: a count, then that many page numbers.  Free pages
  // are claimed too, so a page both free and in use is found.
  bool CheckFreeList(const uint8_t* data, size_t dsize, uint64_t pgno) {
    if (dsize < kWord) return Fail(pgno, "free list too short");
    const uint64_t count = Word(data);
    if (count > dsize / kWord - 1) return Fail(pgno, "free list longer than its value");
    for (uint64_t i = 1; i <= count; ++i)
      if (!Claim(Word(data + kWord * i), pgno)) return false;
    return true;
  }

  const uint8_t* image_;
  size_t psize_;
  uint64_t last_;
  std::vector<uint64_t>& seen_;
  std::string database_;  // the tree being walked
  Salvage* salvage_ = nullptr;
};

}  // namespace

std::string DescribeDamage(const PageCheckResult& r) {
  std::string text = "damaged at page " + std::to_string(r.page);
  if (!r.database.empty())
    text += r.database == "main" || r.database == "free list"
                ? " (the " + r.database + " tree)"
                : " (database \"" + r.database + "\")";
  if (r.fault != nullptr) text += std::string(": ") + r.fault;
  return text;
}

PageCheckResult CheckLmdbImage(const uint8_t* image, size_t size, size_t psize, uint64_t txnid) {
  PageCheckResult bad;
  bad.ok = false;
  if (psize < 512 || psize > 65536 || (psize & (psize - 1)) != 0 || size / psize < kNumMetas) {
    bad.fault = "file shorter than its meta pages";
    return bad;
  }
  // The meta page a reader of txnid uses, as LMDB picks it.
  uint64_t slot = txnid & 1;
  if (Word(image + slot * psize + kMetaTxnId) != txnid) slot ^= 1;
  if (Word(image + slot * psize + kMetaTxnId) != txnid) {
    bad.snapshot_gone = true;
    bad.fault = "no meta page holds the snapshot";
    return bad;
  }
  // Writers rewrite this meta page two commits later, while the snapshot's
  // own pages stay as they are: copy the meta page first, then make sure
  // that it still described the snapshot once copied.
  uint8_t meta[kMetaEnd];
  std::memcpy(meta, image + slot * psize, sizeof meta);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (Word(meta + kMetaTxnId) != txnid || Word(image + slot * psize + kMetaTxnId) != txnid) {
    bad.snapshot_gone = true;
    bad.fault = "no meta page holds the snapshot";
    return bad;
  }
  bad.page = slot;
  static_assert(kMetaEnd <= 512, "a meta page holds its fields");
  if (U32(meta + kMetaMagic) != kLmdbMagic || U32(meta + kMetaVersion) != kDataVersion ||
      !(U16(meta + kHeaderFlags) & kMeta) || Word(meta) != slot ||
      U32(meta + kMetaFreeDb) != psize) {
    bad.fault = "meta page header";
    return bad;
  }
  const uint64_t last = Word(meta + kMetaLastPage);
  if (last < kNumMetas - 1 || last >= size / psize) {
    bad.fault = "last page beyond the end of the file";
    return bad;
  }
  std::vector<uint64_t> seen(last / 64 + 1, 0);
  Walker w(image, psize, last, &seen);
  w.WalkNamedDb(ReadDb(meta + kMetaMainDb), Kind::kMain, "main", slot) &&
      w.WalkNamedDb(ReadDb(meta + kMetaFreeDb), Kind::kFree, "free list", slot);
  return w.result;
}

namespace {

// Whether the meta page at slot is whole for pages of psize: the snapshot
// it names can be walked.
bool MetaIntact(const uint8_t* image, size_t size, size_t psize, uint64_t slot) {
  if ((slot + 1) * psize > size) return false;
  const uint8_t* meta = image + slot * psize;
  const uint64_t last = Word(meta + kMetaLastPage);
  return U32(meta + kMetaMagic) == kLmdbMagic && U32(meta + kMetaVersion) == kDataVersion &&
         (U16(meta + kHeaderFlags) & kMeta) && Word(meta) == slot && U32(meta + kMetaFreeDb) == psize &&
         last >= kNumMetas - 1 && last < size / psize;
}

}  // namespace

bool SalvageLmdbImage(const uint8_t* image, size_t size, const std::string& only,
                      const SalvageVisit& visit, SalvageCounts* counts) {
  // The page size is where the second meta page says it is; either meta
  // page may be the damaged one.
  for (size_t psize = 512; psize <= 65536; psize *= 2) {
    uint64_t slots[kNumMetas];
    unsigned intact = 0;
    for (uint64_t slot = 0; slot < kNumMetas; ++slot)
      if (MetaIntact(image, size, psize, slot)) slots[intact++] = slot;
    if (intact == 0) continue;
    if (intact == 2 && Word(image + slots[1] * psize + kMetaTxnId) >
                           Word(image + slots[0] * psize + kMetaTxnId))
      std::swap(slots[0], slots[1]);
    for (unsigned i = 0; i < intact; ++i) {
      const uint8_t* meta = image + slots[i] * psize;
      const uint64_t last = Word(meta + kMetaLastPage);
      std::vector<uint64_t> seen(last / 64 + 1, 0);
      Walker w(image, psize, last, &seen);
      Walker::Salvage salvage;
      salvage.only = only;
      bool visited = false;
      salvage.visit = [&](Key key, const uint8_t* data, size_t data_size) {
        visited = true;
        visit(key.data, key.size, data, data_size);
      };
      w.SalvageInto(&salvage);
      w.WalkNamedDb(ReadDb(meta + kMetaMainDb), Kind::kMain, "main", slots[i]);
      if (!salvage.reached || (!visited && i + 1 < intact)) continue;
      *counts = salvage.counts;
      return true;
    }
    return false;
  }
  return false;
}

Status CheckLmdbPages(MDB_env* env) {
  MDB_stat st;
  platform::FileHandle fd = platform::kNoFile;
  if (mdb_env_stat(env, &st) != MDB_SUCCESS || mdb_env_get_fd(env, &fd) != MDB_SUCCESS)
    return RM_STATUS_IO_ERROR;
  // A read transaction keeps its snapshot's pages from being reused while
  // they are walked.  Its meta page is overwritten only after two more
  // commits; should that happen meanwhile, the next snapshot is walked.
  for (int attempt = 0; attempt < 8; ++attempt) {
    MDB_txn* txn;
    int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    if (rc != MDB_SUCCESS) return StatusFromLmdb(rc, LmdbDoing::kOpen);
    const uint64_t txnid = mdb_txn_id(txn);
    uint64_t file_size = 0;
    if (!platform::FileSize(fd, &file_size) || file_size > SIZE_MAX) {
      mdb_txn_abort(txn);
      return RM_STATUS_IO_ERROR;
    }
    const size_t size = size_t(file_size);
    if (size < kNumMetas * size_t(st.ms_psize)) {
      mdb_txn_abort(txn);
      return RM_STATUS_NOT_A_RECORD_MANAGER_FILE;
    }
    // A mapping of our own: LMDB does not hand out its map's address.
    platform::MappedView map;
    if (const int err = platform::MapForReading(fd, size, &map)) {
      mdb_txn_abort(txn);
      return err == ENOMEM ? RM_STATUS_NO_MAP_SPACE : RM_STATUS_IO_ERROR;
    }
    const PageCheckResult r = CheckLmdbImage(map.data, size, st.ms_psize, txnid);
    platform::Unmap(&map);
    mdb_txn_abort(txn);
    if (r.ok) return RM_STATUS_SUCCESS;
    if (!r.snapshot_gone) {
      NoteFailure(DescribeDamage(r).c_str());
      break;
    }
  }
  return RM_STATUS_NOT_A_RECORD_MANAGER_FILE;
}

}  // namespace recmgr
