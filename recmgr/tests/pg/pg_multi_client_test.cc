// Several processes insert into and read one file kept in PostgreSQL at
// once, each its own client of the server, as applications on several
// machines would.  Run by CTest against the throw-away server.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "entry_creation_block.h"
#include "pg_test_server.h"
#include "recmgr.h"

extern char** environ;

namespace {

constexpr int kClients = 4;
constexpr int kPerClient = 40;
constexpr uint32_t kRecordLength = 215;
// The shared file; one per test process, as CTest may run tests at once.
std::string g_file;

// Client c's record n: key 0 "w<c>-<n>", key 1 the same for every record
// (so key 1 holds one long run of duplicates), c and n after the keys.
std::vector<uint8_t> Record(int c, int n) {
  std::vector<uint8_t> r(kRecordLength, 0);
  std::snprintf(reinterpret_cast<char*>(r.data()), 201, "w%d-%03d", c, n);
  std::memcpy(r.data() + 201, "Kshared", 7);
  r[212] = static_cast<uint8_t>(c);
  r[213] = static_cast<uint8_t>(n);
  return r;
}

struct File {
  uint8_t block[RM_POSITION_BLOCK_SIZE] = {};
  uint8_t key[255] = {};
  std::vector<uint8_t> data = std::vector<uint8_t>(4096);
  uint32_t length = 0;

  int16_t Call(uint16_t op, int8_t key_number, const void* record = nullptr,
               uint32_t record_length = 0) {
    if (record) {
      std::memcpy(data.data(), record, record_length);
      length = record_length;
    } else {
      length = static_cast<uint32_t>(data.size());
    }
    if (client != nullptr)
      return BTRCALLID(op, block, data.data(), &length, key, sizeof key, key_number, client);
    return BTRCALL(op, block, data.data(), &length, key, sizeof key, key_number);
  }
  uint8_t* client = nullptr;  // BTRCALLID's client, when not the process
  int16_t Open() {
    std::memset(key, 0, sizeof key);
    std::memcpy(key, g_file.c_str(), g_file.size() + 1);
    return Call(RM_OP_OPEN, RM_OPEN_NORMAL);
  }
  int16_t Insert(const std::vector<uint8_t>& r) {
    return Call(RM_OP_INSERT, 0, r.data(), static_cast<uint32_t>(r.size()));
  }
  int16_t Find(int8_t key_number, uint16_t op, const char* value) {
    std::memset(key, 0, sizeof key);
    std::memcpy(key, value, std::strlen(value));
    return Call(op, key_number);
  }
};

int16_t Create() {
  File f;
  std::vector<uint8_t> spec = lkup_test::EntryCreationBlock();
  std::memcpy(f.key, g_file.c_str(), g_file.size() + 1);
  uint32_t length = static_cast<uint32_t>(spec.size());
  return BTRCALL(RM_OP_CREATE, f.block, spec.data(), &length, f.key, sizeof f.key,
                 RM_CREATE_REPLACE);
}

// A child: inserts its records one by one, finding each right after its
// insert returned 0.  Exit status 0 when all went well.
int ChildMain(int c) {
  File f;
  if (int16_t s = f.Open()) {
    std::fprintf(stderr, "client %d: open gave %d\n", c, s);
    return 1;
  }
  for (int n = 0; n < kPerClient; ++n) {
    std::vector<uint8_t> r = Record(c, n);
    if (int16_t s = f.Insert(r)) {
      std::fprintf(stderr, "client %d: insert %d gave %d\n", c, n, s);
      return 1;
    }
    if (int16_t s = f.Find(0, RM_OP_GET_EQUAL, reinterpret_cast<char*>(r.data()))) {
      std::fprintf(stderr, "client %d: record %d not found: %d\n", c, n, s);
      return 1;
    }
  }
  return f.Call(RM_OP_CLOSE, 0) == 0 ? 0 : 1;
}

// A client whose role may read the file but not insert into it or make
// files.  Exit status 0 when each call gave what it should.
int ReaderMain() {
  File f;
  int bad = 0;
  auto expect = [&](const char* what, int16_t got, int16_t want) {
    if (got != want) {
      std::fprintf(stderr, "reader: %s gave %d, not %d\n", what, got, want);
      bad = 1;
    }
  };
  expect("open", f.Open(), 0);
  expect("get equal", f.Find(0, RM_OP_GET_EQUAL, "w0-000"), 0);
  expect("insert", f.Insert(Record(9, 9)), RM_STATUS_ACCESS_DENIED);
  expect("close", f.Call(RM_OP_CLOSE, 0), 0);
  expect("create", Create(), RM_STATUS_CREATE_IO_ERROR);
  return bad;
}

// Starts this program again as client c (-1: the reader) of g_file.
pid_t Spawn(const char* self, int c) {
  std::string arg = std::to_string(c);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>(c < 0 ? "--reader" : "--client"),
                  const_cast<char*>(arg.c_str()), const_cast<char*>(g_file.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const char* g_self = nullptr;

class PgMultiClient : public ::testing::Test {
 protected:
  void SetUp() override {
    RECMGR_USE_PG_TEST_SERVER();
    ASSERT_EQ(Create(), 0);
  }
  void TearDown() override { BTRCALL(RM_OP_STOP, nullptr, nullptr, nullptr, nullptr, 0, 0); }
};

TEST_F(PgMultiClient, ConcurrentInsertsAreAllFoundInEachClientsOrder) {
  std::vector<pid_t> pids;
  for (int c = 0; c < kClients; ++c) {
    pids.push_back(Spawn(g_self, c));
    ASSERT_GT(pids.back(), 0);
  }
  // Meanwhile this process walks key 1 again and again as records
  // arrive: a walk never sees fewer records than the walk before it.
  File reader;
  ASSERT_EQ(reader.Open(), 0);
  int last = 0;
  for (int walks = 0; walks < 20; ++walks) {
    int count = 0;
    int16_t s = reader.Find(1, RM_OP_GET_EQUAL, "Kshared");
    while (s == 0) {
      ++count;
      s = reader.Call(RM_OP_GET_NEXT, 1);
    }
    ASSERT_TRUE(s == RM_STATUS_END_OF_FILE || s == RM_STATUS_KEY_NOT_FOUND) << s;
    EXPECT_GE(count, last);
    last = count;
  }
  for (pid_t pid : pids) EXPECT_EQ(Wait(pid), 0);

  // Along key 1 (all duplicates) every record is there once, and each
  // client's records come in the order it inserted them.
  File f;
  ASSERT_EQ(f.Open(), 0);
  std::vector<int> next(kClients, 0);
  int16_t s = f.Find(1, RM_OP_GET_EQUAL, "Kshared");
  int seen = 0;
  while (s == 0) {
    ASSERT_EQ(f.length, kRecordLength);
    int c = f.data[212], n = f.data[213];
    ASSERT_LT(c, kClients);
    EXPECT_EQ(n, next[c]) << "client " << c;
    next[c] = n + 1;
    ++seen;
    s = f.Call(RM_OP_GET_NEXT, 1);
  }
  EXPECT_EQ(s, RM_STATUS_END_OF_FILE);
  EXPECT_EQ(seen, kClients * kPerClient);
  // Along key 0, which ignores letter case, an upper-case search finds them.
  EXPECT_EQ(f.Find(0, RM_OP_GET_EQUAL, "W3-007"), 0);
  EXPECT_EQ(f.data[212], 3);
  EXPECT_EQ(f.data[213], 7);
  char report[256] = "";
  EXPECT_EQ(recmgr_check_file(g_file.c_str(), report, sizeof report), 0) << report;
}

TEST_F(PgMultiClient, GetNextSeesAnotherProcessInsert) {
  File f;
  ASSERT_EQ(f.Open(), 0);
  ASSERT_EQ(f.Insert(Record(0, 0)), 0);  // w0-000
  ASSERT_EQ(f.Insert(Record(2, 0)), 0);  // w2-000
  ASSERT_EQ(f.Find(0, RM_OP_GET_EQUAL, "w0-000"), 0);
  // Client 1 inserts w1-000 .. between the current record and the next.
  ASSERT_EQ(Wait(Spawn(g_self, 1)), 0);
  // What the get equal read ahead serves its walk for a tenth of a second
  // at most: a step after that reads again.
  usleep(150000);
  ASSERT_EQ(f.Call(RM_OP_GET_NEXT, 0), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(f.data.data()), "w1-000");
}

// Runs sql as the test server's superuser; true when it succeeded.
bool Admin(const std::string& sql) {
  PGconn* c = PQconnectdb("");
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) std::fprintf(stderr, "%s: %s", sql.c_str(), PQerrorMessage(c));
  PQclear(r);
  PQfinish(c);
  return ok;
}

// Admin for a statement that walks the schema's tables: tests running
// beside this one create and drop tables there, and a table dropped during
// the walk fails the statement ("tuple concurrently deleted"), so it is
// tried again.
bool AdminOverTables(const std::string& sql) {
  for (int attempt = 0; attempt < 20; ++attempt)
    if (Admin(sql)) return true;
  return false;
}

TEST_F(PgMultiClient, RoleWithoutPrivilegesReadsButGets46And25) {
  File f;
  ASSERT_EQ(f.Open(), 0);
  ASSERT_EQ(f.Insert(Record(0, 0)), 0);
  ASSERT_TRUE(
      AdminOverTables("DO $$BEGIN IF EXISTS (SELECT FROM pg_roles WHERE rolname = "
                      "'recmgr_reader') THEN DROP OWNED BY recmgr_reader; "
                      "DROP ROLE recmgr_reader; END IF; END$$"));
  ASSERT_TRUE(Admin("CREATE ROLE recmgr_reader LOGIN"));
  ASSERT_TRUE(Admin("GRANT USAGE ON SCHEMA recmgr TO recmgr_reader"));
  ASSERT_TRUE(AdminOverTables("GRANT SELECT ON ALL TABLES IN SCHEMA recmgr TO recmgr_reader"));
  std::string user = std::getenv("PGUSER") ? std::getenv("PGUSER") : "";
  setenv("PGUSER", "recmgr_reader", 1);
  pid_t pid = Spawn(g_self, -1);
  setenv("PGUSER", user.c_str(), 1);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(Wait(pid), 0);
  // The refused creation left the file as it was.
  EXPECT_EQ(f.Find(0, RM_OP_GET_EQUAL, "w0-000"), 0);
}

// The server processes of the sessions named app, in order.
std::vector<std::string> SessionsOf(const std::string& app) {
  PGconn* c = PQconnectdb("application_name=recmgr-test-admin");
  std::string sql =
      "SELECT pid FROM pg_stat_activity WHERE application_name = '" + app + "' ORDER BY pid";
  PGresult* r = PQexec(c, sql.c_str());
  std::vector<std::string> pids;
  for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); ++i)
    pids.push_back(PQgetvalue(r, i, 0));
  PQclear(r);
  PQfinish(c);
  return pids;
}

// Waits up to a minute for the sessions named app to be want (they end on
// threads of their own, which a busy machine may run late).
bool SessionsBecome(const std::string& app, const std::vector<std::string>& want) {
  for (int i = 0; i < 600; ++i) {
    if (SessionsOf(app) == want) return true;
    usleep(100000);
  }
  return false;
}

// A forked child (which closes its own file and exits through exit(), so
// that every handler of its own runs) never ends or uses the sessions of
// its parent, idle or inside a transaction; the parent's sessions end
// when its last file closes, without the process exiting.
TEST_F(PgMultiClient, ForkedChildUsesConnectionsOfItsOwn) {
  const std::string app = "recmgr-sessions-" + std::to_string(getpid());
  setenv("PGAPPNAME", app.c_str(), 1);
  File f, in_txn;
  // The session of the set-up's creation ends a moment (1 s) after this
  // first close, on a thread of its own; later ones are named app.  Until
  // it has ended, an open borrows it, and closes again (which delays its
  // end by that moment again): a busy machine may run that thread late.
  ASSERT_EQ(f.Open(), 0);
  ASSERT_EQ(f.Call(RM_OP_CLOSE, 0), 0);
  bool own_session = false;
  for (int round = 0; round < 40 && !own_session; ++round) {
    usleep(1500000);
    ASSERT_EQ(f.Open(), 0);
    own_session = !SessionsOf(app).empty();
    if (!own_session) {
      ASSERT_EQ(f.Call(RM_OP_CLOSE, 0), 0);
    }
  }
  ASSERT_TRUE(own_session) << "the set-up's session did not end within a minute";
  // The parent has a session inside a transaction (of a client of its
  // own) and one idle when it forks.
  uint8_t client[RM_CLIENT_ID_SIZE] = {'t', 'x', 'n'};
  in_txn.client = client;
  ASSERT_EQ(in_txn.Open(), 0);
  ASSERT_EQ(in_txn.Call(RM_OP_BEGIN_TRANSACTION, 0), 0);
  ASSERT_EQ(in_txn.Insert(Record(0, 1)), 0);
  ASSERT_EQ(f.Insert(Record(0, 0)), 0);
  const std::vector<std::string> parents = SessionsOf(app);
  ASSERT_EQ(parents.size(), 2u) << "one idle, one in the transaction";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The parent's block is not the child's; a block of its own works.
    File mine;
    int bad = f.Find(0, RM_OP_GET_EQUAL, "w0-000") != RM_STATUS_FILE_NOT_OPEN;
    bad |= mine.Open() != 0;
    bad |= mine.Insert(Record(1, 0)) != 0;
    bad |= mine.Find(0, RM_OP_GET_EQUAL, "w0-000") != 0;
    bad |= mine.Call(RM_OP_CLOSE, 0) != 0;
    std::exit(bad);
  }
  EXPECT_EQ(Wait(pid), 0);
  // The parent's sessions were left alone, and the child's are gone.
  EXPECT_TRUE(SessionsBecome(app, parents));
  ASSERT_EQ(f.Find(0, RM_OP_GET_EQUAL, "w0-000"), 0);
  ASSERT_EQ(f.Call(RM_OP_GET_NEXT, 0), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(f.data.data()), "w1-000");
  EXPECT_EQ(in_txn.Call(RM_OP_END_TRANSACTION, 0), 0);
  EXPECT_EQ(SessionsOf(app), parents) << "the parent's sessions ended and were made again";
  EXPECT_EQ(f.Insert(Record(2, 0)), 0);
  // The last close ends the sessions; the process goes on.
  EXPECT_EQ(in_txn.Call(RM_OP_CLOSE, 0), 0);
  EXPECT_FALSE(SessionsOf(app).empty()) << "a file is still open";
  EXPECT_EQ(f.Call(RM_OP_CLOSE, 0), 0);
  EXPECT_TRUE(SessionsBecome(app, {})) << SessionsOf(app).size() << " left after the last close";
  unsetenv("PGAPPNAME");
}

}  // namespace

int main(int argc, char** argv) {
  g_self = argv[0];
  if (argc == 4) {
    g_file = argv[3];
    if (std::strcmp(argv[1], "--client") == 0) return ChildMain(std::atoi(argv[2]));
    if (std::strcmp(argv[1], "--reader") == 0) return ReaderMain();
  }
  g_file = "postgresql:multi_client_" + std::to_string(getpid());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
