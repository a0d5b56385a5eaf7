// The operator's tools beside other processes: a load that waits for
// another writer, or a reader without write access, a bounded while and
// says what it waited for; a load refusing an endless line with bounded
// memory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <lmdb.h>

#include <algorithm>
#include <regex>
#include <signal.h>

#include <atomic>
#include <memory>
#include <set>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "entry_records.h"
#include "file_checks.h"
#include "lkup.h"
#include "recmgr.h"
#include "tool_run.h"

namespace reliability {
namespace {

const std::string kEntryLine = "operator\tA\tx\n";

class OperatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.File("dict.ent");
    MakeEntryFile(file_, IdRange(1, 50));
  }
  TempDir dir_;
  std::string file_;
};

// A load beside a process that holds a transaction open gives up once its
// bound has passed, with exit 3 and the reason, and changes nothing.
TEST_F(OperatorTest, LoadWaitsForAWriterAtMostItsBoundThenSaysWhatHeldIt) {
  Child holder({"hold", file_, "1000", "5", "60"});
  Report report;
  // The open, the first transaction, its end, then the second, held open.
  for (uint32_t id : {kReportOpen, kReportBegin, kReportEnd, kReportBegin}) {
    ASSERT_TRUE(holder.ReadReport(&report, 10000));
    ASSERT_EQ(report.id, id);
    ASSERT_EQ(report.status, 0);
  }
  struct Case {
    std::string wait;
    double at_most;  // seconds, far below the holder's 60
  } cases[] = {{"0", 3}, {"1", 4}};
  for (const Case& c : cases) {
    ToolOptions o;
    o.input = kEntryLine;
    ToolResult r = RunTool({"load", "--wait", c.wait, file_}, o);
    EXPECT_EQ(r.status, 3) << c.wait << ": " << r.err;
    EXPECT_LT(r.seconds, c.at_most) << c.wait;
    EXPECT_NE(r.err.find("gave up after waiting " + c.wait + " s: " + file_ +
                         " is in use (status 85): another process has been writing the file"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("nothing was loaded; " + file_ + " is unchanged"), std::string::npos);
  }
  holder.Kill(SIGKILL);
  holder.Wait();
  EXPECT_EQ(ExpectExactly(ReadBack(file_), IdRange(1, 50), IdRange(1000, 5)), "");
}

// A reader without write access that has the file open, between its
// calls, does not hold a load up at all.  Root makes the file; nobody
// reads it.
TEST_F(OperatorTest, LoadBesideAnIdleReaderWithoutWriteAccessGoesOnAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to read as another user";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  Child reader({"read", file_, "60"}, ChildOptions{{}, -1, true});
  Report report;
  ASSERT_TRUE(reader.ReadReport(&report, 10000));
  ASSERT_EQ(report.id, kReportOpen);
  ASSERT_EQ(report.status, 0);
  ToolOptions o;
  o.input = kEntryLine;
  ToolResult r = RunTool({"load", "--wait", "0", file_}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  reader.Kill(SIGKILL);
  reader.Wait();
  EXPECT_EQ(ReadBack(file_).records, 51u);
}

// A line longer than any entry's is refused as soon as it passes the
// bound: the load reads little of an endless line and holds little memory.
// The longest loadable line still loads.
TEST_F(OperatorTest, LoadRefusesAnEndlessLineAtTheBoundWithBoundedMemory) {
  ToolOptions endless;
  endless.endless_input = 512ull << 20;
  ToolResult r = RunTool({"load", file_}, endless);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("line 1: line too long"), std::string::npos) << r.err;
  EXPECT_LT(r.input_written, 8ull << 20);
  EXPECT_LT(r.max_rss_kb, 200 * 1024);

  std::string longest;
  for (int i = 0; i < 200; ++i) longest += "\\x41";
  longest += "\tA\t";
  for (int i = 0; i < 13; ++i) longest += "\\x42";
  longest += "\t";
  for (int i = 0; i < 3710; ++i) longest += "\\x01";
  longest += "\r\n";
  ToolOptions o;
  o.input = longest;
  r = RunTool({"load", file_}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadBack(file_).records, 51u);
}

// Removes record id from the file behind recmgr's back, leaving its index
// entries: an index that names a record the file lacks.
void RemoveRecord(const std::string& file, uint64_t id) {
  MDB_env* env;
  ASSERT_EQ(mdb_env_create(&env), 0);
  mdb_env_set_maxdbs(env, 16);
  ASSERT_EQ(mdb_env_open(env, file.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0644), 0);
  MDB_txn* txn;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi records;
  ASSERT_EQ(mdb_dbi_open(txn, "records", 0, &records), 0);
  uint8_t key[8];
  for (int i = 7; i >= 0; --i, id >>= 8) key[i] = uint8_t(id);
  MDB_val k{8, key};
  ASSERT_EQ(mdb_del(txn, records, &k, nullptr), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

// check names what is wrong: an index entry without its record by the
// index and the record's id (not "I/O error"); a page that fails its
// checks by its number and database.
TEST_F(OperatorTest, CheckNamesTheDamage) {
  RemoveRecord(file_, 3);
  ToolResult r = RunTool({"check", file_});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find(file_ + ": index 0: entry names record 3, which does not exist"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("I/O error"), std::string::npos) << r.err;

  const std::string damaged = dir_.File("damaged.ent");
  MakeEntryFile(damaged, IdRange(1, 2000));
  std::string bytes = ReadWholeFile(damaged);
  const size_t pages = bytes.size() / 4096;
  bytes.replace(pages / 2 * 4096, 4096, std::string(4096, 'Z'));
  WriteWholeFile(damaged, bytes);
  r = RunTool({"check", damaged});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(std::regex_search(r.err, std::regex(" is damaged at page [0-9]+ \\((database \"[a-z.0-9]+\"|the main tree|the free list tree)\\): [a-z ]+; restore it from a backup, or save what can still be read with lkup salvage\n")))
      << r.err;
}

// salvage writes every record that can still be read from a file with
// pages overwritten, says how many it wrote and passed over, and its
// output loads into a new file that checks clean, each record whole.
TEST_F(OperatorTest, SalvageWritesTheReadableRecordsAndTheyLoad) {
  const std::string damaged = dir_.File("damaged.ent");
  const uint32_t total = 3000;
  MakeEntryFile(damaged, IdRange(1, total));
  std::string bytes = ReadWholeFile(damaged);
  const size_t pages = bytes.size() / 4096;
  for (size_t page : {pages / 4, pages / 2, pages * 3 / 4})
    bytes.replace(page * 4096, 4096, std::string(4096, char(0x5A + page % 7)));
  WriteWholeFile(damaged, bytes);
  ASSERT_EQ(RunTool({"dump", damaged}).status, 3);

  const std::string out = dir_.File("salvaged.exp");
  ToolResult r = RunTool({"salvage", damaged, out});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("wrote ([0-9,]+) records of ")));
  std::string digits = m[1].str();
  digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
  const uint64_t written = std::stoull(digits);
  EXPECT_GT(written, total / 2u);
  EXPECT_LE(written, total);
  // A salvage writes a new file only.
  EXPECT_EQ(RunTool({"salvage", damaged, out}).status, 2);

  const std::string fresh = dir_.File("fresh.ent");
  ASSERT_EQ(RunTool({"create", "-q", fresh}).status, 0);
  r = RunTool({"load", "-q", fresh, out, "--format", "export"});
  ASSERT_EQ(r.status, 0) << r.err;
  FileContents contents = ReadBack(fresh);
  EXPECT_EQ(contents.check_status, 0) << contents.check_report;
  EXPECT_EQ(contents.records, written);
  EXPECT_EQ(contents.damaged, 0);
  for (const auto& [id, times] : contents.counts[0]) {
    EXPECT_GE(id, 1u);
    EXPECT_LE(id, total);
    EXPECT_EQ(times, 1);
  }
}

size_t Lines(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

// info and check for scripts: one JSON object each; reader slots counted
// of the same 2048 whether the reader has the lock table or (as another
// user, root only) reads without it, and then sees none in use.
TEST_F(OperatorTest, InfoAndCheckAnswerInJsonAndCountReadersOneWay) {
  ToolResult r = RunTool({"info", "--json", file_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\"file\":\"" + file_ + "\",\"file_bytes\":", 0), 0u) << r.out;
  // Its own slot: the only process with the file open.
  EXPECT_NE(r.out.find(",\"records\":50,\"readers\":1,\"max_readers\":2048,"), std::string::npos)
      << r.out;
  EXPECT_EQ(Lines(r.out), 1u);
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ToolOptions nobody;
    nobody.as_nobody = true;
    ToolResult n = RunTool({"info", "--json", file_}, nobody);
    ASSERT_EQ(n.status, 0) << n.err;
    EXPECT_NE(n.out.find(",\"readers\":0,\"max_readers\":2048,"), std::string::npos) << n.out;
  }
  r = RunTool({"check", "--json", file_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"file\":\"" + file_ + "\",\"consistent\":true,\"status\":0,\"problems\":[]}\n");
  RemoveRecord(file_, 7);
  r = RunTool({"check", "--json", file_});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out.rfind("{\"file\":\"" + file_ +
                            "\",\"consistent\":false,\"status\":30,\"problems\":[\"index 0: "
                            "entry names record 7, which does not exist\",",
                        0),
            0u)
      << r.out;
}

// Backups of a file in use: while a load commits many entries spread over
// the whole key order in one transaction, every dump holds the file as it
// was before the load or after it, never a mix, and every copy checks
// consistent and holds one of the two states.
TEST_F(OperatorTest, DumpsAndCopiesBesideACommittingLoadHoldOneState) {
  const uint32_t before = 20000, added = 2000;
  MakeEntryFile(file_, IdRange(1, before));
  const uint64_t records_before = ReadBack(file_).records;
  std::string input;
  for (uint32_t i = 0; i < added; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "entry-%07u+\tA\tx\n", i * (before / added) + 1);
    input += line;
  }
  std::atomic<bool> loaded{false};
  std::vector<size_t> dumped;
  std::vector<std::string> copies;
  std::thread backups([&] {
    // Back to back until two rounds after the load's end.
    for (int round = 0, after = 0; after < 2; ++round) {
      const bool was_loaded = loaded;
      ToolResult d = RunTool({"dump", file_});
      if (d.status == 0) dumped.push_back(Lines(d.out));
      const std::string copy = dir_.File("copy-" + std::to_string(round));
      if (RunTool({"copy", file_, copy}).status == 0) copies.push_back(copy);
      if (was_loaded) ++after;
    }
  });
  ToolOptions o;
  o.input = input;
  ToolResult r = RunTool({"load", "-q", file_}, o);
  loaded = true;
  backups.join();
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(dumped.empty());
  for (size_t n : dumped)
    EXPECT_TRUE(n == records_before || n == records_before + added) << n;
  ASSERT_FALSE(copies.empty());
  for (const std::string& copy : copies) {
    ToolResult c = RunTool({"check", copy});
    EXPECT_EQ(c.status, 0) << copy << ": " << c.err;
    const uint64_t n = ReadBack(copy).records;
    EXPECT_TRUE(n == records_before || n == records_before + added) << n;
  }
}

// A copy is a new file: never over one that is there, nor through a link,
// and with the caller's umask; and compacted: the pages that earlier
// transactions freed are not copied.
TEST_F(OperatorTest, CopyMakesOnlyANewFile) {
  for (int load = 0; load < 3; ++load) {
    ToolOptions o;
    o.input = kEntryLine;
    ASSERT_EQ(RunTool({"load", "-q", file_}, o).status, 0);
  }
  const std::string there = dir_.File("there"), link = dir_.File("link"),
                    aim = dir_.File("aim");
  WriteWholeFile(there, "kept");
  ASSERT_EQ(symlink(aim.c_str(), link.c_str()), 0);
  for (const std::string& dest : {there, link}) {
    ToolResult r = RunTool({"copy", file_, dest});
    EXPECT_EQ(r.status, 3) << dest;
    EXPECT_NE(r.err.find("is there already"), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadWholeFile(there), "kept");
  EXPECT_NE(access(aim.c_str(), F_OK), 0);
  const mode_t old_mask = umask(027);
  const std::string fresh = dir_.File("fresh");
  ToolResult r = RunTool({"copy", file_, fresh});
  umask(old_mask);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  RecmgrStorageInfo source, copy;
  ASSERT_EQ(recmgr_storage_info(file_.c_str(), &source), 0);
  ASSERT_EQ(recmgr_storage_info(fresh.c_str(), &copy), 0);
  EXPECT_GT(source.free_pages, 0u);
  EXPECT_EQ(copy.free_pages, 0u);
  EXPECT_EQ(copy.records, 53u);
}

std::set<std::string> NamesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

// lkup replace NEW FILE while processes have FILE open (one with its lock
// table, and as root one without write access): they go on, every open
// from then on gets the new file at once (no 85), a load into it works
// beside them, and nothing is left of NEW's names.
TEST_F(OperatorTest, ReplaceUnderOpenReadersGivesTheNewFileAtOnce) {
  const std::string fresh = dir_.File("dict.new");
  MakeEntryFile(fresh, IdRange(1000, 80));
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  std::vector<std::unique_ptr<Child>> readers;
  readers.push_back(std::make_unique<Child>(std::vector<std::string>{"read", file_, "60"}));
  if (geteuid() == 0)
    readers.push_back(std::make_unique<Child>(std::vector<std::string>{"read", file_, "60"},
                                              ChildOptions{{}, -1, true}));
  for (auto& reader : readers) {
    Report report;
    ASSERT_TRUE(reader->ReadReport(&report, 10000));
    ASSERT_EQ(report.status, 0) << "open";
  }
  ToolResult r = RunTool({"replace", fresh, file_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(r.seconds, 3);
  EXPECT_EQ(NamesIn(dir_.path()), (std::set<std::string>{"dict.ent", "dict.ent-lock"}));
  EXPECT_EQ(ExpectExactly(ReadBack(file_), IdRange(1000, 80)), "");
  ToolOptions o;
  o.input = kEntryLine;
  r = RunTool({"load", "-q", "--wait", "0", file_}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(RunTool({"check", file_}).status, 0);
  EXPECT_EQ(ReadBack(file_).records, 81u);
  for (auto& reader : readers) {
    EXPECT_TRUE(kill(reader->pid(), 0) == 0) << "a reader of the old file did not go on";
    reader->Kill(SIGKILL);
    reader->Wait();
  }
}

// A replacement refuses what would lose work: a new file still open in
// another process, and a file whose writer is inside a transaction.
TEST_F(OperatorTest, ReplaceRefusesANewFileInUseAndAWriterInsideATransaction) {
  const std::string fresh = dir_.File("dict.new");
  MakeEntryFile(fresh, IdRange(1000, 10));
  {
    Child reader({"read", fresh, "60"});
    Report report;
    ASSERT_TRUE(reader.ReadReport(&report, 10000));
    ToolResult r = RunTool({"replace", fresh, file_});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("status 85"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(fresh + " is open in another process"), std::string::npos) << r.err;
  }
  Child holder({"hold", file_, "2000", "5", "60"});
  Report report;
  for (uint32_t id : {kReportOpen, kReportBegin, kReportEnd, kReportBegin}) {
    ASSERT_TRUE(holder.ReadReport(&report, 10000));
    ASSERT_EQ(report.id, id);
  }
  ToolResult r = RunTool({"replace", fresh, file_});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("a writer is inside a transaction"), std::string::npos) << r.err;
  holder.Kill(SIGKILL);
  holder.Wait();
  EXPECT_EQ(ExpectExactly(ReadBack(file_), IdRange(1, 50), IdRange(2000, 5)), "");
  EXPECT_TRUE(std::filesystem::exists(fresh));
}

// A tmpfs of the given size (root only), unmounted at the end.
class Tmpfs {
 public:
  Tmpfs(const std::string& path, const std::string& size) : path_(path) {
    mkdir(path_.c_str(), 0755);
    mounted_ = mount("lkup-rel", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// The newest transaction of an LMDB file, read without its lock table.
uint64_t NewestTransaction(const std::string& file) {
  MDB_env* env;
  MDB_envinfo info{};
  if (mdb_env_create(&env) != 0) return 0;
  if (mdb_env_open(env, file.c_str(), MDB_NOSUBDIR | MDB_RDONLY | MDB_NOLOCK, 0644) == 0)
    mdb_env_info(env, &info);
  mdb_env_close(env);
  return info.me_last_txnid;
}

// A load leaves a note of its last commit, even when the clock had not
// passed the commit's change time as it committed: the next one-shot
// reader does not walk the file again.
TEST_F(OperatorTest, ALoadLeavesANoteOfItsLastCommit) {
  const std::string notes = dir_.File("notes");
  ASSERT_EQ(mkdir(notes.c_str(), 0700), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ToolOptions o;
  o.input = kEntryLine;
  o.env = {"RECMGR_RUNTIME_DIR=" + notes};
  for (int load = 0; load < 3; ++load) {
    ToolResult r = RunTool({"load", "-q", file_}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    // The note's fields: magic 8, boot 40, device, inode, size, transaction.
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(notes))
      found.push_back(ReadWholeFile(e.path().string()));
    ASSERT_EQ(found.size(), 1u);
    ASSERT_GE(found[0].size(), 80u);
    uint64_t size, txnid;
    std::memcpy(&size, found[0].data() + 64, 8);
    std::memcpy(&txnid, found[0].data() + 72, 8);
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(size, uint64_t(st.st_size)) << "load " << load;
    EXPECT_EQ(txnid, NewestTransaction(file_)) << "load " << load;
  }
}

// A write through another program's shared writable map into a page it
// has already dirtied moves no change time, and on tmpfs a dirty page
// stays so for good: there no note is made or trusted, and a file damaged
// that way after a reader saw it is refused with 30 rather than read (a
// bus error or worse).
TEST_F(OperatorTest, AFileOnTmpfsDamagedThroughAMapIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  Tmpfs ram(dir_.File("ram"), "64m");
  if (!ram.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string notes = dir_.File("notes");
  ASSERT_EQ(mkdir(notes.c_str(), 0700), 0);
  const std::string file = ram.File("dict.ent");
  MakeEntryFile(file, IdRange(1, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The other program maps the file and dirties the pages, unchanged.
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  const size_t size = size_t(st.st_size), pages = size / 4096;
  int fd = open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  char* map = static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(map, MAP_FAILED);
  close(fd);
  const size_t damaged[] = {pages / 3, pages / 2, pages * 2 / 3};
  for (size_t page : damaged) {
    volatile char* p = map + page * 4096;
    p[0] = p[0];
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ToolOptions o;
  o.env = {"RECMGR_RUNTIME_DIR=" + notes};
  ASSERT_EQ(RunTool({"find", file, "entry-0000001"}, o).status, 0);  // a reader sees it whole
  struct stat before;
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  for (size_t page : damaged) std::memset(map + page * 4096, 'Z', 4096);
  munmap(map, size);
  struct stat after;
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  ASSERT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "the write moved the change time";
  for (const char* command : {"find", "check"}) {
    ToolResult r = RunTool({command, file, "entry-0000001"}, o);
    if (std::string(command) == "check") r = RunTool({command, file}, o);
    EXPECT_EQ(r.status, 3) << command << ": " << r.err;
    EXPECT_NE(r.err.find("status 30"), std::string::npos) << command << ": " << r.err;
  }
}

// The notes directory stays small however many files are made and used:
// past a few hundred notes, those of an earlier boot go first, then the
// oldest written; the newest file's note stays.  Files that are no notes
// (the user's own, in a directory named by RECMGR_RUNTIME_DIR) stay too,
// and so does a live writer's temporary note.
TEST_F(OperatorTest, TheNotesDirectoryStaysSmallAfterManyFiles) {
  const std::string notes = dir_.File("notes");
  ASSERT_EQ(mkdir(notes.c_str(), 0700), 0);
  ToolOptions o;
  o.env = {"RECMGR_RUNTIME_DIR=" + notes};
  o.input = kEntryLine;
  auto make = [&](const std::string& file) {
    ASSERT_EQ(RunTool({"create", "-q", file}, o).status, 0);
    ASSERT_EQ(RunTool({"load", "-q", file}, o).status, 0);
  };
  make(dir_.File("seed.ent"));
  std::set<std::string> names = NamesIn(notes);
  ASSERT_EQ(names.size(), 1u);
  // Notes of 300 files gone and of 300 from an earlier boot, made from the
  // real one.
  const std::string note = ReadWholeFile(notes + "/" + *names.begin());
  ASSERT_GE(note.size(), 48u);
  std::string old_boot = note;
  old_boot.replace(8, 40, std::string("an earlier boot").append(25, '\0'));
  // Named as notes are (device-inode-birth.nanoseconds), on a device that
  // is not there.
  auto note_name = [](int inode) { return "ffff-" + std::to_string(inode) + "-1.0"; };
  std::set<std::string> earlier_boot;
  for (int i = 1; i <= 300; ++i) {
    WriteWholeFile(notes + "/" + note_name(i), note);
    WriteWholeFile(notes + "/" + note_name(1000 + i), old_boot);
    earlier_boot.insert(note_name(1000 + i));
    WriteWholeFile(notes + "/mine-" + std::to_string(i) + ".txt", "the user's own\n");
  }
  // A killed writer's temporary note, never finished.
  const std::string unfinished = note_name(2000) + ".4194304.1";
  WriteWholeFile(notes + "/" + unfinished, "");
  // A live writer's temporary, between its making and its rename into
  // place (this process stands for the writer): it stays.
  const std::string in_progress = note_name(2001) + "." + std::to_string(getpid()) + ".1";
  WriteWholeFile(notes + "/" + in_progress, "");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::set<std::string> before = NamesIn(notes);
  make(dir_.File("newest.ent"));
  names = NamesIn(notes);
  int newest = 0, own = 0;
  for (const std::string& name : names) {
    if (name.rfind("mine-", 0) == 0) {
      ++own;
      continue;
    }
    EXPECT_EQ(earlier_boot.count(name), 0u) << "a note of an earlier boot stayed: " << name;
    newest += before.count(name) == 0;
  }
  EXPECT_EQ(own, 300) << "files that are no notes were removed";
  EXPECT_EQ(names.count(unfinished), 0u) << "an unfinished note stayed";
  EXPECT_EQ(names.count(in_progress), 1u) << "a live writer's temporary was taken";
  EXPECT_LE(names.size() - size_t(own), 256u);
  EXPECT_GE(names.size() - size_t(own), 100u);
  EXPECT_EQ(newest, 1) << "the newest file's note";
}

// On a file system of 100 TiB a file's map is sized to what the file can
// grow to soon, not to the free disk: two files open in one process, and
// each can take a transaction.
TEST_F(OperatorTest, TwoFilesOpenInOneProcessOnAHugeFileSystem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  Tmpfs huge(dir_.File("huge"), "100t");
  if (!huge.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string a = huge.File("a.ent"), b = huge.File("b.ent");
  MakeEntryFile(a, IdRange(1, 100));
  MakeEntryFile(b, IdRange(1, 100));
  PositionBlock first, second;
  ASSERT_EQ(LKUP_Open(a.c_str(), &first), 0);
  EXPECT_EQ(LKUP_Open(b.c_str(), &second), 0);
  for (const std::string& file : {a, b}) {
    RecmgrStorageInfo info;
    ASSERT_EQ(recmgr_storage_info(file.c_str(), &info), 0);
    EXPECT_LT(info.map_bytes, uint64_t(1) << 40) << file;
  }
  std::vector<unsigned char> record = MakeEntry(500);
  EXPECT_EQ(LKUP_Insert(&second, record.data(), uint32_t(record.size())), 0);
  LKUP_Close(&second);
  LKUP_Close(&first);
  LKUP_Stop();
  std::vector<uint32_t> expected = IdRange(1, 100);
  expected.push_back(500);
  EXPECT_EQ(ExpectExactly(ReadBack(b), expected), "");
}

// Holds a read lock on one of a data file's lock bytes, as another
// process would: an open-file-description lock, as recmgr's readers take,
// or a process-associated POSIX lock, which tells its holder's pid.
class ByteHeld {
 public:
  ByteHeld(const std::string& file, int64_t byte, bool ofd)
      : fd_(open(file.c_str(), O_RDONLY)) {
    struct flock l = {};
    l.l_type = F_RDLCK;
    l.l_whence = SEEK_SET;
    l.l_start = byte;
    l.l_len = 1;
    held_ = fd_ >= 0 && fcntl(fd_, ofd ? F_OFD_SETLK : F_SETLK, &l) == 0;
  }
  ~ByteHeld() {
    if (fd_ >= 0) close(fd_);
  }
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// The mark byte of a data file (recmgr/src/lmdb/byte_locks.h): the last
// byte an off_t reaches, less one.
constexpr int64_t kMarkByte = INT64_MAX - 1;

// info says who holds the file now, as its lock bytes tell: a writer
// inside a transaction, a reader without write access inside a call (the
// pid where its lock gives one, and plainly that it is not known where
// not), none for such a reader between its calls; and the walk note of the
// file as its open found it, in the text and in JSON.
TEST_F(OperatorTest, InfoTellsWhoHoldsTheFileAndItsWalkNote) {
  auto info = [&](const std::string& file, const ToolOptions& o = {}) {
    ToolResult r = RunTool({"info", "--json", file}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  auto has = [](const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  };
  const std::string nobody_inside =
      "\"reader_without_write_access\":false,\"reader_pid\":-1,\"writer\":false,\"writer_pid\":-1";
  EXPECT_TRUE(has(info(file_), nobody_inside)) << info(file_);
  {
    ByteHeld reader(file_, kMarkByte, true);
    ASSERT_TRUE(reader.held());
    EXPECT_TRUE(has(info(file_), "\"reader_without_write_access\":true,\"reader_pid\":-1,"));
    ToolResult text = RunTool({"info", file_});
    EXPECT_TRUE(has(text.out,
                    "a reader is inside a call now (its process id is not known: recmgr's locks "
                    "are open-file-description locks, which do not tell who holds them)"))
        << text.out;
  }
  {
    ByteHeld reader(file_, kMarkByte, false);
    ASSERT_TRUE(reader.held());
    const std::string pid = std::to_string(getpid());
    EXPECT_TRUE(has(info(file_), "\"reader_without_write_access\":true,\"reader_pid\":" + pid));
    EXPECT_TRUE(has(RunTool({"info", file_}).out, "inside a call now (process " + pid + ")"));
  }
  {
    Child holder({"hold", file_, "1000", "5", "60"});
    Report report;
    for (uint32_t id : {kReportOpen, kReportBegin, kReportEnd, kReportBegin}) {
      ASSERT_TRUE(holder.ReadReport(&report, 10000));
      ASSERT_EQ(report.id, id);
    }
    EXPECT_TRUE(has(info(file_), "\"writer\":true,\"writer_pid\":-1"));
    EXPECT_TRUE(has(RunTool({"info", file_}).out,
                    "writer:     another process is inside a transaction (its process id is not "
                    "known"));
    holder.Kill(SIGKILL);
    holder.Wait();
  }
  if (geteuid() == 0) {
    // A reader without write access that has the file open between calls
    // holds nothing: it is not seen, and info says so.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    Child reader({"read", file_, "60"}, ChildOptions{{}, -1, true});
    Report report;
    ASSERT_TRUE(reader.ReadReport(&report, 10000));
    EXPECT_TRUE(has(info(file_), nobody_inside));
    EXPECT_TRUE(has(RunTool({"info", file_}).out,
                    "no reader without write access inside a call now (between its calls such a "
                    "reader holds nothing, so an idle one is not seen)"));
    reader.Kill(SIGKILL);
    reader.Wait();
  }

  // The walk note, in a notes directory of this test's own.
  const std::string notes = dir_.File("notes");
  ASSERT_EQ(mkdir(notes.c_str(), 0700), 0);
  ToolOptions noting;
  noting.env = {"RECMGR_RUNTIME_DIR=" + notes};
  noting.input = kEntryLine;
  ASSERT_EQ(RunTool({"load", "-q", file_}, noting).status, 0);
  noting.input.clear();
  EXPECT_TRUE(has(info(file_, noting), ",\"walk_note\":\"noted\","));
  // A change by anything but recmgr (a chmod moves the change time).
  struct stat st;
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  ASSERT_EQ(chmod(file_.c_str(), st.st_mode & 07777), 0);
  // A note is made only once the clock has passed the change time.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ToolResult changed = RunTool({"info", file_}, noting);
  EXPECT_TRUE(has(changed.out, "walk note:  not noted: this open walked the pages"))
      << changed.out;
  EXPECT_TRUE(has(info(file_, noting), ",\"walk_note\":\"noted\","));
  ToolOptions no_dir;
  no_dir.env = {"RECMGR_RUNTIME_DIR=" + dir_.File("dict.ent")};
  EXPECT_TRUE(has(info(file_, no_dir), ",\"walk_note\":\"unused: no notes directory\","));
  if (geteuid() == 0) {
    Tmpfs ram(dir_.File("ram"), "16m");
    if (!ram.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string there = ram.File("dict.ent");
    MakeEntryFile(there, IdRange(1, 5));
    EXPECT_TRUE(has(info(there, noting),
                    ",\"walk_note\":\"unused on this file system\",\"file_system\":\"tmpfs\"}"));
    EXPECT_TRUE(has(RunTool({"info", there}, noting).out,
                    "walk note:  unused on this file system (tmpfs): a write through a map may "
                    "leave the change time as it was"));
  }
}

}  // namespace
}  // namespace reliability
