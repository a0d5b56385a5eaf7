// The platform seam (src/platform): the same cases on every platform, run
// on Linux as recmgr.Platform* and under Wine against the Windows forms.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/names.h"
#include "platform/process.h"
#include "platform/state_directory.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace recmgr {
namespace platform {
namespace {

// A fresh directory of the test's own, removed with what it holds.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // GetTempPathA returns 0 on failure and otherwise a path that ends in a backslash, so the leaf
    // is appended with no separator.
    char base[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof base, base), 0u);
    dir_ = std::string(base) + "recmgr-platform-" + std::to_string(ProcessId());
    // The name depends only on the process id, so a directory of that name may already be there;
    // that counts as success.
    ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
#else
    // mkdtemp writes the chosen name over the six X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/recmgr-platform-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
#endif
  }
  void TearDown() override {
    // Files go first because both platforms remove only an empty directory. Results are ignored: a
    // name that was never created, or is already deleted, just fails to go.
    for (const std::string& name : made_) Remove(name);
#ifdef _WIN32
    RemoveDirectoryA(dir_.c_str());
#else
    rmdir(dir_.c_str());
#endif
  }
  // Builds a path in the test's directory and records it for TearDown before anything exists
  // there, so cleanup doesn't depend on how far the test gets.
  std::string Name(const char* leaf) {
    const std::string name = dir_ + PathSeparator() + leaf;
    made_.push_back(name);
    return name;
  }
  static void Remove(const std::string& name) {
#ifdef _WIN32
    DeleteFileA(name.c_str());
#else
    unlink(name.c_str());
#endif
  }

  std::string dir_;
  std::vector<std::string> made_;
};

TEST_F(PlatformTest, CreateNewRefusesAnyNameThereAndIdentityFollowsTheFile) {
  const std::string a = Name("a"), b = Name("b");
  FileHandle fa = kNoFile, fb = kNoFile, again = kNoFile;
  ASSERT_EQ(CreateNew(a.c_str(), &fa), 0);
  ASSERT_EQ(CreateNew(b.c_str(), &fb), 0);
  // The refused call must also leave its output alone: again keeps kNoFile, so there is no third
  // handle to close.
  EXPECT_EQ(CreateNew(a.c_str(), &again), EEXIST);
  EXPECT_EQ(again, kNoFile);

  FileIdentity ida, idb, by_name, reopened_id;
  ASSERT_TRUE(IdentityOf(fa, &ida));
  ASSERT_TRUE(IdentityOf(fb, &idb));
  EXPECT_NE(ida, idb);
  // Handle, name and a second open are three routes to one file, and all must give the identity
  // read first.
  ASSERT_TRUE(IdentityOfName(a.c_str(), &by_name));
  EXPECT_EQ(by_name, ida);
  FileHandle reopened = kNoFile;
  ASSERT_EQ(OpenExisting(a.c_str(), false, &reopened), 0);
  ASSERT_TRUE(IdentityOf(reopened, &reopened_id));
  EXPECT_EQ(reopened_id, ida);

  FileFacts facts;
  // These checks are skipped where FactsOf returns false. The clock is read after the file was
  // made, so its birth can't be later than now_s; the lower bound allows an hour.
  if (FactsOf(fa, &facts)) {
    EXPECT_EQ(facts.identity, ida);
    EXPECT_EQ(facts.size, 0u);
    int64_t now_s;
    uint32_t now_ns;
    ASSERT_TRUE(ClockNow(&now_s, &now_ns));
    EXPECT_LE(facts.birth_seconds, now_s);
    EXPECT_GT(facts.birth_seconds, now_s - 3600);
  }
  uint64_t free_bytes = 0;
  ASSERT_TRUE(FreeBytes(fa, &free_bytes));
  EXPECT_GT(free_bytes, 0u);
  CloseFile(fa);
  CloseFile(fb);
  CloseFile(reopened);

  FileHandle missing = kNoFile;
  EXPECT_EQ(OpenExisting(Name("none").c_str(), true, &missing), ENOENT);
  FileIdentity none;
  EXPECT_FALSE(IdentityOfName(Name("none").c_str(), &none));
}

#ifdef _WIN32
// Open without FILE_SHARE_DELETE: while recmgr holds a file, nobody may
// delete it or rename another over it.
TEST_F(PlatformTest, AnOpenFileCannotBeDeletedOrReplaced) {
  const std::string a = Name("held"), other = Name("other");
  FileHandle f = kNoFile, g = kNoFile;
  ASSERT_EQ(CreateNew(a.c_str(), &f), 0);
  ASSERT_EQ(CreateNew(other.c_str(), &g), 0);
  // Closed so that only the handle on the file called "held" can make the move below fail.
  CloseFile(g);
  EXPECT_FALSE(DeleteFileA(a.c_str()));
  EXPECT_FALSE(MoveFileExA(other.c_str(), a.c_str(), MOVEFILE_REPLACE_EXISTING));
  CloseFile(f);
  // The same delete now succeeds, which shows that the open handle was what blocked it.
  EXPECT_TRUE(DeleteFileA(a.c_str()));
}

// Under a Japanese code page (Wine with LANG=ja_JP.UTF-8), a CP932 name
// reaches LMDB as its UTF-8; bytes that are no CP932 text are refused.
TEST(PlatformNames, CallerCodePageToUtf8) {
  // The Japanese run (windows.recmgr_platform_japanese_under_wine) says
  // that it must not be skipped.
  const char* expect = std::getenv("RECMGR_TEST_EXPECT_ACP");
  if (expect != nullptr) {
    ASSERT_EQ(GetACP(), unsigned(std::atoi(expect)));
  }
  if (GetACP() != 932) GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 932";
  std::string utf8;
  // The second byte of 本 is 0x7b, an ASCII brace on its own, so the conversion has to work on byte
  // pairs. Each two-byte character becomes three bytes of UTF-8.
  ASSERT_TRUE(LmdbName("C:\\\x93\xfa\x96\x7b\\\x8e\xab\x8f\x91.dat", &utf8));  // 日本\辞書.dat
  EXPECT_EQ(utf8, "C:\\\xe6\x97\xa5\xe6\x9c\xac\\\xe8\xbe\x9e\xe6\x9b\xb8.dat");
  EXPECT_FALSE(LmdbName("C:\\\x81", &utf8));  // a lead byte with nothing after it
}
#else
// Nothing planted is followed: a symlink, even one that points nowhere,
// is a name already there.
TEST_F(PlatformTest, CreateNewNeverFollowsALink) {
  const std::string link = Name("link"), target = Name("target");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  FileHandle f = kNoFile;
  EXPECT_EQ(CreateNew(link.c_str(), &f), EEXIST);
  struct stat st;
  // The target was never created, so finding it here would mean that CreateNew had made a file
  // through the link.
  EXPECT_NE(lstat(target.c_str(), &st), 0);
  EXPECT_EQ(OpenExisting(link.c_str(), false, &f), ELOOP);
}
#endif

TEST(PlatformNames, PlainNamesPassUnchanged) {
  for (const char* name :
       {"dict.dat", "sub/dict.dat", "C:\\data\\dict.dat", "\\\\host\\share\\dict.dat"}) {
    std::string out;
    ASSERT_TRUE(LmdbName(name, &out)) << name;
    EXPECT_EQ(out, name);
  }
}

TEST(PlatformErrors, SystemCodesBecomeErrnoValues) {
#ifdef _WIN32
  // The two numberings overlap: ERROR_ACCESS_DENIED is 5, which as an errno is EIO, yet it must
  // come out as EACCES. Values that are already errno or LMDB codes pass through.
  const struct {
    int code;
    int expected;
  } rows[] = {{ERROR_FILE_NOT_FOUND, ENOENT},
              {ERROR_PATH_NOT_FOUND, ENOENT},
              {ERROR_ACCESS_DENIED, EACCES},
              {ERROR_SHARING_VIOLATION, EBUSY},
              {ERROR_DISK_FULL, ENOSPC},
              {ERROR_FILE_EXISTS, EEXIST},
              {ERROR_WRITE_PROTECT, EROFS},
              {EINVAL, EINVAL},
              {-30798, -30798}};  // MDB_NOTFOUND
#else
  // EDQUOT is folded into ENOSPC, so an exhausted quota reads as a full disk.
  const struct {
    int code;
    int expected;
  } rows[] = {{ENOENT, ENOENT}, {EACCES, EACCES}, {EDQUOT, ENOSPC}, {-30798, -30798}};
#endif
  for (const auto& row : rows) EXPECT_EQ(ErrnoFromSystem(row.code), row.expected) << row.code;
}

TEST(PlatformProcess, ThreadExitCallsRunOnceOnTheirThread) {
  // Both records live on this thread's stack and outlast the worker, which is joined before they
  // are read; the join also makes the plain int safe to read without a lock.
  struct Seen {
    int calls = 0;
    std::thread::id on;
  } first, second;
  std::thread::id worker;
  std::thread t([&] {
    worker = std::this_thread::get_id();
    AtThreadExit(
        [](void* p) {
          static_cast<Seen*>(p)->calls++;
          static_cast<Seen*>(p)->on = std::this_thread::get_id();
        },
        &first);
    // A second registration on the same thread must add to the first, not replace it.
    AtThreadExit([](void* p) { static_cast<Seen*>(p)->calls++; }, &second);
    // Registering alone must not run the call.
    EXPECT_EQ(first.calls, 0);
  });
  t.join();
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(first.on, worker);
  EXPECT_NE(ProcessId(), 0u);
  EXPECT_EQ(ProcessId(), ProcessId());
}

TEST(PlatformProcess, BootAndStateDirectoryAreStable) {
  EXPECT_EQ(BootIdentity(), BootIdentity());
  EXPECT_FALSE(BootIdentity().empty());
  const std::string& dir = StateDirectory();
  ASSERT_FALSE(dir.empty());
  // Compares addresses, not text: each call must return the same string object.
  EXPECT_EQ(&dir, &StateDirectory());
#ifdef _WIN32
  const DWORD a = GetFileAttributesA(dir.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so without this check a failed lookup would pass
  // the directory test below.
  ASSERT_NE(a, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(a & FILE_ATTRIBUTE_DIRECTORY);
#else
  struct stat st;
  // lstat doesn't follow a link, so a symlink to a directory fails S_ISDIR.
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, geteuid());
  // No group or other bits may be set: mode 0700 gives 0, while 0750 leaves 050 and fails.
  EXPECT_EQ(st.st_mode & 077, 0u);
#endif
}

}  // namespace
}  // namespace platform
}  // namespace recmgr
