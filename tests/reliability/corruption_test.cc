// A table of damaged files: truncated at several offsets, bytes flipped in
// the headers and in the data, pages or the whole file overwritten.  Each
// is opened, read along every key, written and checked in a child process.
// None may crash; every status is one of the documented ones; damage that
// can be seen (a file too short or with no valid header) must be reported
// as 30 or 2, and a damaged file is never silently made into a new one.
// LMDB keeps no checksums and trusts the bounds, flags and child page
// numbers inside its pages; recmgr walks the pages when it opens a file,
// so the rows that damage one page of a tree must be refused at open.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include "child_process.h"
#include "entry_records.h"
#include "file_checks.h"

namespace reliability {
namespace {

// LMDB's pages are the system page size; its two header (meta) pages come
// first.  Offsets inside a meta page: magic 16, main tree root 128, last
// page 136, transaction id 144.
constexpr size_t kPage = 4096;

struct Corruption {
  std::string name;
  std::function<void(std::string* bytes)> apply;
  bool must_detect;  // 30 or 2 from open, a read or the check
};

void Flip(std::string* b, size_t at) {
  if (at < b->size()) (*b)[at] = static_cast<char>((*b)[at] ^ 0xFF);
}

std::string Garbage(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, 0);
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

uint16_t Get16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}
uint64_t Get64(const std::string& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = v << 8 | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}
void Put16(std::string* b, size_t at, uint64_t v) {
  (*b)[at] = static_cast<char>(v);
  (*b)[at + 1] = static_cast<char>(v >> 8);
}

// LMDB's page layout: page number 0, flags 10, lower 12, upper 14, then
// 2-byte node offsets; a node holds its data size (a branch: its child's
// page number) in bytes 0..5, its key size at 6, then the key.
constexpr uint16_t kBranchPage = 0x01, kLeafPage = 0x02, kDupNode = 0x04;

uint64_t LastPage(const std::string& b) {
  const size_t meta = Get64(b, 144) > Get64(b, kPage + 144) ? 0 : kPage;
  return Get64(b, meta + 136);
}

// The first page with these flags that holds needle.  Only leaf pages are
// left over from earlier commits of the fixture, and none holds an entry.
size_t FindPage(const std::string& b, uint16_t flags, const std::string& needle) {
  for (size_t at = 2 * kPage; at + kPage <= b.size(); at += kPage)
    if (Get16(b, at + 10) == flags && b.substr(at, kPage).find(needle) != std::string::npos)
      return at;
  return 0;
}

size_t NodeAt(const std::string& b, size_t page, size_t i) {
  return page + Get16(b, page + 16 + 2 * i);
}

// The sub-page holding the duplicates of an index key.
size_t DupSubPage(const std::string& b, const std::string& key) {
  for (size_t page = 2 * kPage; page + kPage <= b.size(); page += kPage) {
    if (Get16(b, page + 10) != kLeafPage) continue;
    for (size_t i = 0; 16 + 2 * i < Get16(b, page + 12) && 16 + 2 * i < kPage; ++i) {
      const size_t node = NodeAt(b, page, i);
      if (node + 8 + key.size() <= page + kPage && Get16(b, node + 4) == kDupNode &&
          Get16(b, node + 6) == key.size() && b.compare(node + 8, key.size(), key) == 0)
        return node + 8 + key.size();
    }
  }
  return 0;
}

// Where the damage goes; 0 (not found) leaves the file whole, so the row
// fails as damage not reported.
size_t LeafPage(const std::string& b) { return FindPage(b, kLeafPage, EntryText(300)); }
size_t BranchPage(const std::string& b) { return FindPage(b, kBranchPage, ""); }
size_t SubPage(const std::string& b) {
  return DupSubPage(b, EntryKind(10) + EntryDigits(10) + "0");
}

void FlipAt(std::string* b, size_t base, size_t offset) {
  if (base != 0) Flip(b, base + offset);
}

std::vector<Corruption> Table() {
  std::vector<Corruption> rows;
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{100}, kPage - 1, kPage, 2 * kPage - 1, 2 * kPage, 3 * kPage})
    rows.push_back(
        {"truncated", [size](std::string* b) { b->resize(std::min(size, b->size())); }, true});
  rows.push_back({"truncated to half",
                  [](std::string* b) { b->resize(b->size() / 2 / kPage * kPage); }, true});
  rows.push_back(
      {"truncated by one page", [](std::string* b) { b->resize(b->size() - kPage); }, false});
  rows.push_back(
      {"truncated by one byte", [](std::string* b) { b->resize(b->size() - 1); }, false});
  rows.push_back({"both magics flipped",
                  [](std::string* b) {
                    Flip(b, 16);
                    Flip(b, kPage + 16);
                  },
                  true});
  rows.push_back({"both roots flipped",
                  [](std::string* b) {
                    Flip(b, 128);
                    Flip(b, kPage + 128);
                  },
                  false});
  rows.push_back({"both last pages flipped",
                  [](std::string* b) {
                    Flip(b, 136);
                    Flip(b, kPage + 136);
                  },
                  false});
  rows.push_back(
      {"one meta page zeroed", [](std::string* b) { std::fill_n(b->begin(), kPage, 0); }, false});
  rows.push_back({"both meta pages garbage",
                  [](std::string* b) { b->replace(0, 2 * kPage, Garbage(2 * kPage, 1)); }, true});
  rows.push_back({"page headers flipped",
                  [](std::string* b) {
                    for (size_t p = 2 * kPage; p < b->size(); p += kPage) Flip(b, p + 10);
                  },
                  false});
  rows.push_back({"a middle page garbage",
                  [](std::string* b) {
                    const size_t p = b->size() / kPage / 2 * kPage;
                    b->replace(p, kPage, Garbage(kPage, 2));
                  },
                  false});
  for (unsigned seed = 1; seed <= 6; ++seed)
    rows.push_back({"random bytes flipped",
                    [seed](std::string* b) {
                      std::mt19937 random(seed);
                      for (int i = 0; i < 40; ++i)
                        Flip(b, 2 * kPage + random() % (b->size() - 2 * kPage));
                    },
                    false});
  // One byte of a page's flags or bounds, on a leaf, a branch and a
  // DUPSORT sub-page (whose upper is not read: its keys are fixed-size).
  for (size_t offset : {10, 11, 12, 13, 14, 15}) {
    const std::string field = std::string(offset < 12   ? "flags"
                                          : offset < 14 ? "lower"
                                                        : "upper") +
                              " byte " + std::to_string(offset) + " flipped";
    rows.push_back({"leaf page " + field,
                    [offset](std::string* b) { FlipAt(b, LeafPage(*b), offset); }, true});
    rows.push_back({"branch page " + field,
                    [offset](std::string* b) { FlipAt(b, BranchPage(*b), offset); }, true});
    if (offset != 14)
      rows.push_back({"duplicates sub-page " + field,
                      [offset](std::string* b) { FlipAt(b, SubPage(*b), offset); }, true});
  }
  rows.push_back({"child page number past the end",
                  [](std::string* b) {
                    if (const size_t page = BranchPage(*b)) {
                      const uint64_t past = LastPage(*b) + 1000;
                      Put16(b, NodeAt(*b, page, 0), past);
                      Put16(b, NodeAt(*b, page, 0) + 2, past >> 16);
                    }
                  },
                  true});
  rows.push_back({"child page is its own parent (a cycle)",
                  [](std::string* b) {
                    if (const size_t page = BranchPage(*b)) {
                      Put16(b, NodeAt(*b, page, 1), page / kPage);
                      Put16(b, NodeAt(*b, page, 1) + 2, page / kPage >> 16);
                    }
                  },
                  true});
  rows.push_back({"whole file garbage", [](std::string* b) { *b = Garbage(b->size(), 3); }, true});
  rows.push_back(
      {"whole file zeros", [](std::string* b) { *b = std::string(b->size(), '\0'); }, true});
  rows.push_back({"a text file", [](std::string* b) { *b = "entry file\n"; }, true});
  return rows;
}

// The probe's "word status ..." lines.
std::map<std::string, std::vector<int>> ParseProbe(const std::string& text) {
  std::map<std::string, std::vector<int>> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    int value;
    while (words >> value) lines[word].push_back(value);
  }
  return lines;
}

TEST(CorruptionTest, DamagedFilesGiveStatusesNeverACrash) {
  TempDir pristine;
  const std::string base = pristine.File("base.ent");
  // Ids 1..40 twice: their index keys keep duplicates in sub-pages.
  std::vector<uint32_t> ids = IdRange(1, 600);
  for (uint32_t id = 1; id <= 40; ++id) ids.push_back(id);
  MakeEntryFile(base, ids);
  const std::string good = ReadWholeFile(base);
  ASSERT_GT(good.size(), 8 * kPage);
  ASSERT_NE(LeafPage(good), 0u);
  ASSERT_NE(BranchPage(good), 0u);
  ASSERT_NE(SubPage(good), 0u);
  const std::set<int> open_ok = {0, 2, 30}, read_ok = {9, 2, 30}, write_ok = {0, 2, 30, 18},
                      check_ok = {0, 2, 30};
  int detected = 0, rows = 0, crashed = 0;
  for (const Corruption& row : Table()) {
    std::string bytes = good;
    row.apply(&bytes);
    TempDir dir;
    const std::string file = dir.File("damaged.ent");
    WriteWholeFile(file, bytes);
    const std::string what = row.name + " (" + std::to_string(bytes.size()) + " bytes)";
    Child child({"probe", file});
    const std::string text = child.ReadAllText();
    const int wait_status = child.Wait();
    ++rows;
    const bool clean_exit = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
    crashed += !clean_exit;
    EXPECT_TRUE(clean_exit) << what << ": the probe ended with " << DescribeWait(wait_status)
                            << " after\n"
                            << text;
    // LKUP_REL_KEEP=DIR keeps each file that made the probe fail, to debug.
    if (const char* keep = std::getenv("LKUP_REL_KEEP"); keep && !clean_exit)
      std::filesystem::copy_file(file,
                                 std::string(keep) + "/damaged-" + std::to_string(rows) + ".ent",
                                 std::filesystem::copy_options::overwrite_existing);
    auto lines = ParseProbe(text);
    if (lines["open"].empty() || lines["check"].empty()) continue;
    const int open = lines["open"][0], check = lines["check"][0];
    EXPECT_TRUE(open_ok.count(open)) << what << ": open gave " << open;
    EXPECT_TRUE(check_ok.count(check)) << what << ": check gave " << check;
    bool seen = open != 0 || check != 0;
    for (const char* scan : {"scan0", "scan1", "scan2"}) {
      if (lines[scan].empty()) continue;
      EXPECT_TRUE(read_ok.count(lines[scan][0]))
          << what << ": " << scan << " ended with " << lines[scan][0];
      seen |= lines[scan][0] != 9;
    }
    if (!lines["insert"].empty()) {
      EXPECT_TRUE(write_ok.count(lines["insert"][0]))
          << what << ": insert gave " << lines["insert"][0];
    }
    if (row.must_detect) {
      EXPECT_TRUE(seen) << what << ": damage not reported\n" << text;
    }
    if (bytes.size() < 2 * kPage) {
      EXPECT_EQ(std::filesystem::file_size(file), bytes.size())
          << what << ": the file was rewritten";
    }
    detected += seen;
  }
  std::printf("corruption test: %d damaged files, %d reported as damaged, %d crashed\n", rows,
              detected, crashed);
}

}  // namespace
}  // namespace reliability
