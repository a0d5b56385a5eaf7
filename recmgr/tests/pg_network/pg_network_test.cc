// postgresql: files used from other machines: client hosts in network
// namespaces of their own reach the server over TCP with TLS
// (verify-full) and a SCRAM password, through links that are cut and
// healed (nftables), delayed (a VDE wire), and a server that restarts.
//
// CTest builds the hosts with net.sh (fixture recmgr_pg_net) and sets
// RECMGR_PG_NET to its directory.  Each client host is a process of this
// program, started in the host's namespace, that runs the commands it is
// sent one at a time and answers each with its status and how long its
// slowest call took.  Every wait here is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "recmgr.h"

namespace {

using Clock = std::chrono::steady_clock;

// The longest a call may take on a cut link: recmgr gives a connection up
// after about 11 s (keepalives, TCP user timeout), then one reconnection
// attempt waits PGCONNECT_TIMEOUT (3 s here); a call that borrows a broken
// connection may try twice.  Generous, as the machine is shared.
constexpr double kCallBoundMs = 25000;
// How long a command may take before the host counts as hung.
constexpr int kHangSeconds = 60;

std::string g_dir;  // RECMGR_PG_NET
std::string g_tag;  // the namespaces' prefix

std::vector<std::pair<std::string, std::string>> ReadEnv(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos && eq > 0)
      out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int Net(const std::string& args) {
  std::string cmd = std::string("bash '") + RECMGR_PG_NET_SCRIPT + "' " + args;
  return std::system(cmd.c_str());
}
int Cut(const std::string& host, const char* what) {
  return Net("cut '" + g_dir + "' " + host + " " + what);
}

// ---- the client host side ------------------------------------------------

constexpr uint32_t kRecordLength = 215;

// The entry file's creation block: 215-byte records, three keys with
// duplicates: 1 (201 bytes, letter case ignored), 202 (9) and 202 (10).
std::vector<uint8_t> EntryFileSpec() {
  std::vector<uint8_t> b(448, 0);
  auto put = [&](size_t at, uint16_t v) {
    b[at] = v & 0xff;
    b[at + 1] = v >> 8;
  };
  put(0, kRecordLength);
  put(2, 4096);
  put(4, 3);
  put(10, 0x0009);
  const uint16_t keys[3][3] = {{1, 201, 0x0501}, {202, 9, 0x0101}, {202, 10, 0x0101}};
  for (int k = 0; k < 3; ++k) {
    put(16 + 16 * k, keys[k][0]);
    put(18 + 16 * k, keys[k][1]);
    put(20 + 16 * k, keys[k][2]);
  }
  return b;
}

// Host c's record n: a value of its own in every key; c and n after them.
std::vector<uint8_t> Record(int c, int n) {
  std::vector<uint8_t> r(kRecordLength, 0);
  std::snprintf(reinterpret_cast<char*>(r.data()), 201, "w%d-%05d", c, n);
  std::snprintf(reinterpret_cast<char*>(r.data()) + 201, 10, "c%d%07d", c, n);
  r[211] = static_cast<uint8_t>(c);
  r[212] = static_cast<uint8_t>(n >> 8);
  r[213] = static_cast<uint8_t>(n);
  return r;
}

struct Block {
  uint8_t pb[RM_POSITION_BLOCK_SIZE] = {};
  uint8_t key[255] = {};
  std::vector<uint8_t> data = std::vector<uint8_t>(4096);
  uint32_t length = 0;
  int16_t Call(uint16_t op, int8_t key_number, const void* record = nullptr, uint32_t n = 0) {
    if (record) std::memcpy(data.data(), record, n);
    length = record ? n : static_cast<uint32_t>(data.size());
    return BTRCALL(op, pb, data.data(), &length, key, sizeof key, key_number);
  }
  int16_t Name(uint16_t op, const std::string& file, int8_t mode, const void* d, uint32_t n) {
    std::memset(key, 0, sizeof key);
    std::memcpy(key, file.c_str(), file.size());
    return Call(op, mode, d, n);
  }
};

// Runs commands from standard input, one a line; answers each on standard
// output with "STATUS SLOWEST_MS DONE [MORE]".  "why" answers with the
// failure reason of the command before it.
int HostMain() {
  Block f;
  char line[256];
  std::string why;  // recmgr_last_failure() after the last command
  while (std::fgets(line, sizeof line, stdin)) {
    char word[32] = "";
    char file[96] = "";
    int c = 0, n = 0, count = 1;
    std::sscanf(line, "%31s", word);
    int16_t st = 0;
    int done = 0;
    double slowest = 0;
    std::string more;
    auto timed = [&](auto&& call) {
      auto t0 = Clock::now();
      int16_t s = call();
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (ms > slowest) slowest = ms;
      return s;
    };
    std::string w = word;
    if (w == "create" || w == "open") {
      std::sscanf(line, "%*s %95s", file);
      std::vector<uint8_t> spec = EntryFileSpec();
      std::string name = std::string("postgresql:") + file;
      st = timed([&] {
        return w == "create" ? f.Name(RM_OP_CREATE, name, RM_CREATE_REPLACE, spec.data(),
                                      static_cast<uint32_t>(spec.size()))
                             : f.Name(RM_OP_OPEN, name, RM_OPEN_NORMAL, nullptr, 0);
      });
    } else if (w == "insert") {
      // insert C N COUNT: records N .. N+COUNT-1 of host C, up to the first
      // that fails.
      std::sscanf(line, "%*s %d %d %d", &c, &n, &count);
      for (int i = 0; i < count && st == 0; ++i) {
        std::vector<uint8_t> r = Record(c, n + i);
        st = timed([&] { return f.Call(RM_OP_INSERT, 0, r.data(), kRecordLength); });
        if (st == 0) ++done;
      }
    } else if (w == "insert-for") {
      // insert-for C N SECONDS: records N, N+1, ... of host C for SECONDS
      // (and below 30,000, as a walk tells only n's low 16 bits), going on
      // after failures; done counts those that gave 0, and
      // "more" has "n:status" for each that did not, and "last:n" for the
      // last record tried.
      int seconds = 0;
      std::sscanf(line, "%*s %d %d %d", &c, &n, &seconds);
      auto end = Clock::now() + std::chrono::seconds(seconds);
      int i = n;
      for (; Clock::now() < end && i < 30000; ++i) {
        std::vector<uint8_t> r = Record(c, i);
        int16_t s = timed([&] { return f.Call(RM_OP_INSERT, 0, r.data(), kRecordLength); });
        if (s == 0) {
          ++done;
        } else {
          more += " " + std::to_string(i) + ":" + std::to_string(s);
        }
      }
      more += " last:" + std::to_string(i - 1);
    } else if (w == "begin" || w == "end" || w == "abort") {
      uint16_t op = w == "begin" ? RM_OP_BEGIN_TRANSACTION
                    : w == "end" ? RM_OP_END_TRANSACTION
                                 : RM_OP_ABORT_TRANSACTION;
      st = timed([&] { return BTRCALL(op, nullptr, nullptr, nullptr, nullptr, 0, 0); });
    } else if (w == "find") {
      // find C N COUNT: each record by every key; done counts those found
      // by all three.
      std::sscanf(line, "%*s %d %d %d", &c, &n, &count);
      for (int i = 0; i < count && st == 0; ++i) {
        std::vector<uint8_t> r = Record(c, n + i);
        const size_t at[3] = {0, 201, 201}, len[3] = {201, 9, 10};
        int found = 0;
        for (int k = 0; k < 3 && st == 0; ++k) {
          st = timed([&] {
            std::memset(f.key, 0, sizeof f.key);
            std::memcpy(f.key, r.data() + at[k], len[k]);
            return f.Call(RM_OP_GET_EQUAL, static_cast<int8_t>(k));
          });
          if (st == 0 && std::memcmp(f.data.data(), r.data(), kRecordLength) == 0) ++found;
        }
        if (found == 3) ++done;
      }
    } else if (w == "walk") {
      // Every record along key 0, as "C:N" words.
      st = timed([&] {
        std::memset(f.key, 0, sizeof f.key);
        return f.Call(RM_OP_GET_GREATER_OR_EQUAL, 0);
      });
      while (st == 0) {
        more += " " + std::to_string(f.data[211]) + ":" +
                std::to_string(f.data[212] << 8 | f.data[213]);
        ++done;
        st = timed([&] { return f.Call(RM_OP_GET_NEXT, 0); });
      }
      if (st == RM_STATUS_END_OF_FILE) st = 0;
    } else if (w == "lookup") {
      // lookup PREFIX COUNT: COUNT prefix lookups along key 0, each as the
      // library makes it (a get greater or equal, then get next until the
      // key no longer begins with PREFIX); done counts the entries of the
      // last, and "more" is the mean time of one in microseconds.
      char prefix[64] = "";
      std::sscanf(line, "%*s %63s %d", prefix, &count);
      const size_t n = std::strlen(prefix);
      auto t0 = Clock::now();
      for (int i = 0; i < count && st == 0; ++i) {
        done = 0;
        std::memset(f.key, 0, sizeof f.key);
        std::memcpy(f.key, prefix, n);
        st = f.Call(RM_OP_GET_GREATER_OR_EQUAL, 0);
        while (st == 0 && std::memcmp(f.key, prefix, n) == 0) {
          ++done;
          st = f.Call(RM_OP_GET_NEXT, 0);
        }
        if (st == 0 || st == RM_STATUS_END_OF_FILE) st = 0;
      }
      double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      more = " " + std::to_string(static_cast<long>(us / (count > 0 ? count : 1)));
    } else if (w == "close") {
      st = timed([&] { return f.Call(RM_OP_CLOSE, 0); });
    } else if (w == "why") {
      // The reason the last command's last call gave, as words.
      more = " " + why;
    } else {
      st = -1;
    }
    if (w != "why") {
      char reason[512];
      recmgr_last_failure(reason, sizeof reason);
      why = reason;
    }
    std::printf("%d %.0f %d%s\n", st, slowest, done, more.c_str());
    std::fflush(stdout);
  }
  return 0;
}

// ---- the test side ----------------------------------------------------------

// fork, enter namespace NS, apply env, exec argv; the child dies with us.
pid_t SpawnIn(const std::string& host, const std::vector<std::string>& argv,
              const std::vector<std::string>& env, int in_fd, int out_fd) {
  std::string path = "/run/netns/" + g_tag + "-" + host;
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
  unsetenv("PGSERVICE");
  for (const auto& kv : ReadEnv(g_dir + "/client.env"))
    setenv(kv.first.c_str(), kv.second.c_str(), 1);
  for (const std::string& kv : env) putenv(const_cast<char*>(kv.c_str()));
  if (in_fd >= 0) dup2(in_fd, 0);
  dup2(out_fd, 1);
  dup2(out_fd, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

// Reads a line (or, with whole, everything until end of file) from fd
// within seconds.  False on a timeout.
bool ReadFrom(int fd, std::string* buffer, std::string* out, int seconds, bool whole) {
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    size_t nl = buffer->find('\n');
    if (!whole && nl != std::string::npos) {
      *out = buffer->substr(0, nl);
      buffer->erase(0, nl + 1);
      return true;
    }
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return false;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    char chunk[4096];
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) {
      *out = *buffer;
      buffer->clear();
      return whole;
    }
    buffer->append(chunk, static_cast<size_t>(got));
  }
}

struct Reply {
  bool answered = false;
  int status = -1;
  double ms = 0;
  int done = 0;
  std::vector<std::string> records;  // of a walk
};

std::ostream& operator<<(std::ostream& o, const Reply& r) {
  if (!r.answered) return o << "(no answer)";
  return o << "status " << r.status << " slowest " << r.ms << " ms, done " << r.done;
}

std::string Words(const Reply& r) {
  std::string out;
  for (const std::string& w : r.records) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string Text(const Reply& r) {
  std::ostringstream o;
  o << r;
  return o.str();
}

// A client host: this program in the host's namespace.
class Host {
 public:
  explicit Host(std::string name, std::vector<std::string> env = {}) : name_(std::move(name)) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = SpawnIn(name_, {"/proc/self/exe", "--host"}, env, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Host() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      // It ends when its input does; a hung one is killed.
      for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(100000);
      if (kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0) close(from_);
  }
  void Send(const std::string& command) {
    std::string line = command + "\n";
    if (!sent_ok_) return;
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) sent_ok_ = false;
  }
  Reply Wait(int seconds = kHangSeconds) {
    Reply r;
    std::string line;
    if (!sent_ok_ || !ReadFrom(from_, &buffer_, &line, seconds, false)) {
      sent_ok_ = false;
      return r;
    }
    std::istringstream in(line);
    in >> r.status >> r.ms >> r.done;
    r.answered = static_cast<bool>(in);
    // A host that did not answer is given up: later commands fail at once.
    if (!r.answered) sent_ok_ = false;
    std::string word;
    while (in >> word) r.records.push_back(word);
    return r;
  }
  Reply Do(const std::string& command, int seconds = kHangSeconds) {
    Send(command);
    return Wait(seconds);
  }

 private:
  std::string name_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool sent_ok_ = true;
  std::string buffer_;
};

// The superuser, through the server's Unix socket.
class Admin {
 public:
  Admin() {
    std::string info;
    for (const auto& kv : ReadEnv(g_dir + "/admin.env")) {
      if (kv.first == "PGHOST") info += " host=" + kv.second;
      if (kv.first == "PGPORT") info += " port=" + kv.second;
      if (kv.first == "PGUSER") info += " user=" + kv.second;
      if (kv.first == "PGDATABASE") info += " dbname=" + kv.second;
    }
    c_ = PQconnectdb(info.c_str());
  }
  ~Admin() { PQfinish(c_); }
  // The first column of the first row, "" when none; *ok false on an error.
  std::string Value(const std::string& sql, bool* ok = nullptr) {
    PGresult* r = PQexec(c_, sql.c_str());
    ExecStatusType s = PQresultStatus(r);
    bool good = s == PGRES_TUPLES_OK || s == PGRES_COMMAND_OK;
    if (!good) ADD_FAILURE() << sql << ": " << PQerrorMessage(c_);
    std::string v = s == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    if (ok) *ok = good;
    return v;
  }
  // Waits up to seconds for sql's first value to become want.
  bool Until(const std::string& sql, const std::string& want, int seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
      if (Value(sql) == want) return true;
      usleep(200000);
    }
    return false;
  }

 private:
  PGconn* c_;
};

// A backend of client address ADDR still on the server.
std::string BackendsOf(const std::string& addr) {
  return "SELECT count(*) FROM pg_stat_activity WHERE client_addr = '" + addr + "'";
}

// Each C:N of a walk, with how often it was seen.
std::map<std::string, int> Tally(const Reply& r) {
  std::map<std::string, int> t;
  for (const std::string& w : r.records) ++t[w];
  return t;
}

std::string Unique(const char* what) { return std::string(what) + "_" + std::to_string(getpid()); }

class PgNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("RECMGR_PG_NET");
    if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "no client hosts: run through CTest";
    g_dir = dir;
    std::string skipped = ReadAll(g_dir + "/skipped");
    if (!skipped.empty()) GTEST_SKIP() << "no client hosts: " << skipped;
    std::ifstream names(g_dir + "/names");
    std::string first;
    ASSERT_TRUE(std::getline(names, first))
        << "cannot read " << g_dir << "/names (did recmgr_pg_net_up fail?)";
    g_tag = first.substr(0, first.rfind('-'));
    // Whole links, also after a row that was killed before its tear-down.
    Heal();
  }
  void TearDown() override {
    if (!g_tag.empty()) Heal();
  }
  static void Heal() {
    for (const char* h : {"c1", "c2", "c3"}) Cut(h, "off");
    Net("delay '" + g_dir + "' 0");
  }
};

// Two hosts insert into one file at once, then each finds every entry of
// the other by every key; both see the same records, each once.  c3's
// link has a delay with jitter.
TEST_F(PgNetwork, TwoHostsInsertAtOnceAndFindEachOther) {
  struct Row {
    const char* a;
    const char* b;
    const char* delay;
  };
  const Row rows[] = {{"c1", "c2", "0"}, {"c1", "c3", "1+0.5"}};
  constexpr int kEach = 150;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " and " + row.b + ", delay " + row.delay);
    ASSERT_EQ(Net("delay '" + g_dir + "' " + row.delay), 0);
    std::string file = Unique("two_hosts");
    Host a(row.a), b(row.b);
    ASSERT_EQ(a.Do("create " + file).status, 0);
    ASSERT_EQ(b.Do("open " + file).status, 0);
    ASSERT_EQ(a.Do("open " + file).status, 0);
    a.Send("insert 1 0 " + std::to_string(kEach));
    b.Send("insert 2 0 " + std::to_string(kEach));
    Reply ra = a.Wait(), rb = b.Wait();
    EXPECT_EQ(ra.status, 0) << ra;
    EXPECT_EQ(ra.done, kEach) << ra;
    EXPECT_EQ(rb.status, 0) << rb;
    EXPECT_EQ(rb.done, kEach) << rb;
    Reply fa = a.Do("find 2 0 " + std::to_string(kEach));
    Reply fb = b.Do("find 1 0 " + std::to_string(kEach));
    EXPECT_EQ(fa.done, kEach) << fa;
    EXPECT_EQ(fb.done, kEach) << fb;
    Reply wa = a.Do("walk"), wb = b.Do("walk");
    EXPECT_EQ(wa.done, 2 * kEach) << wa;
    EXPECT_EQ(wb.done, 2 * kEach) << wb;
    std::map<std::string, int> t = Tally(wa);
    EXPECT_EQ(t.size(), size_t{2 * kEach}) << "duplicates";
    EXPECT_EQ(t, Tally(wb));
  }
}

// c2 is cut off in the middle of a transaction: its calls give 20 within
// the bound, the server rolls its transaction back (nothing of it is ever
// seen), c1 goes on; once healed, c2 works again, and every insert that
// was committed is there exactly once.
TEST_F(PgNetwork, HostCutOffInTheMiddleOfATransaction) {
  Admin admin;
  std::string file = Unique("cut_txn");
  Host c1("c1"), c2("c2");
  ASSERT_EQ(c1.Do("create " + file).status, 0);
  ASSERT_EQ(c1.Do("open " + file).status, 0);
  ASSERT_EQ(c2.Do("open " + file).status, 0);
  ASSERT_EQ(c2.Do("begin").status, 0);
  ASSERT_EQ(c2.Do("insert 2 0 40").status, 0);

  ASSERT_EQ(Cut("c2", "both"), 0);
  c1.Send("insert 1 0 40");
  // More inserts into the transaction, then its end: each call within the
  // bound, and the end gives 20.
  Reply more = c2.Do("insert 2 40 40");
  EXPECT_TRUE(more.answered) << "c2's inserts hang";
  EXPECT_LE(more.ms, kCallBoundMs) << more;
  EXPECT_TRUE(more.status == 0 || more.status == RM_STATUS_INACTIVE) << more;
  Reply end = c2.Do("end");
  EXPECT_EQ(end.status, RM_STATUS_INACTIVE) << end;
  EXPECT_LE(end.ms, kCallBoundMs) << end;
  // A call outside any transaction, on the cut link: 20 within the bound.
  Reply lone = c2.Do("insert 2 90 1");
  EXPECT_EQ(lone.status, RM_STATUS_INACTIVE) << lone;
  EXPECT_LE(lone.ms, kCallBoundMs) << lone;

  std::printf("on the cut link: inserts %s; end %s; a lone insert %s\n", Text(more).c_str(),
              Text(end).c_str(), Text(lone).c_str());
  Reply r1 = c1.Wait();
  EXPECT_EQ(r1.status, 0) << r1;
  EXPECT_EQ(r1.done, 40) << r1;
  // The server notices c2 is gone and rolls its transaction back.
  EXPECT_TRUE(admin.Until(BackendsOf("10.233.0.12"), "0", 40))
      << "c2's session outlives its network";
  Reply w1 = c1.Do("walk");
  EXPECT_EQ(w1.done, 40) << "c1 sees part of c2's transaction";

  ASSERT_EQ(Cut("c2", "off"), 0);
  Reply back = c2.Do("insert 2 100 5");
  EXPECT_EQ(back.status, 0) << back;
  EXPECT_EQ(back.done, 5) << back;
  Reply w2 = c2.Do("walk");
  std::map<std::string, int> want;
  for (int n = 0; n < 40; ++n) want["1:" + std::to_string(n)] = 1;
  for (int n = 100; n < 105; ++n) want["2:" + std::to_string(n)] = 1;
  EXPECT_EQ(Tally(w2), want);
  EXPECT_EQ(Tally(c1.Do("walk")), want);
}

// The longest an end transaction (or a single insert) may take when the
// answer to its COMMIT is lost: the loss noticed within the call bound,
// then up to 15 s of trying to ask the server, each attempt up to
// PGCONNECT_TIMEOUT (3 s).  Generous, as the machine is shared.
constexpr double kOutcomeBoundMs = kCallBoundMs + 15000 + 3000 + 5000;

// Pauses the server for 3 s the first time a transaction fires it: at the
// chosen point, so that the link can be cut there.
constexpr const char* kPauseOnce =
    "CREATE OR REPLACE FUNCTION public.recmgr_test_pause_once() RETURNS trigger "
    "LANGUAGE plpgsql AS $$BEGIN "
    "IF pg_catalog.current_setting('recmgr_test.paused', true) IS DISTINCT FROM 'yes' THEN "
    "PERFORM pg_catalog.set_config('recmgr_test.paused', 'yes', true); "
    "PERFORM pg_catalog.pg_sleep(3); END IF; RETURN NEW; END$$";
constexpr const char* kPauseAtInsert =
    "CREATE TRIGGER pause BEFORE INSERT ON %s FOR EACH ROW "
    "EXECUTE FUNCTION public.recmgr_test_pause_once()";
constexpr const char* kPauseAtCommit =
    "CREATE CONSTRAINT TRIGGER pause AFTER INSERT ON %s DEFERRABLE INITIALLY DEFERRED "
    "FOR EACH ROW EXECUTE FUNCTION public.recmgr_test_pause_once()";

// The link is cut while a write travels: which answer is lost decides
// what the server did, and the client is told exactly that.  The insert's
// own answer (the server rolls back): 20, nothing was committed.  The
// COMMIT itself (it never arrives): 20, nothing was committed, once recmgr
// has asked the server after the link healed.  The COMMIT's answer (the
// server committed): 0 once recmgr has asked, for a single insert and for
// a transaction of 1,000 inserts with a read through it; and when the
// server cannot be asked within the bound, 1000 with the reason, although
// it did commit.  Either way every entry is there once or not at all.
TEST_F(PgNetwork, LostAnswersGiveTheTrueOutcome) {
  struct Row {
    const char* what;
    const char* pause;  // a trigger holding the server there, or null
    bool transaction;   // begin, 1,000 inserts, a read, end; else one insert
    const char* cut;    // what is dropped: "both" or "answers"
    bool cut_first;     // cut before the write is sent, not 1 s after
    int heal_after_s;   // after the cut; 0: only once the client answered
    int status;
    const char* reason;  // in recmgr_last_failure()
    int there;           // how often each entry written is there
  };
  const Row rows[] = {
      {"the insert's answer", kPauseAtInsert, false, "both", false, 0, RM_STATUS_INACTIVE,
       "nothing was committed", 0},
      {"the COMMIT itself", nullptr, true, "both", true, 13, RM_STATUS_INACTIVE,
       "nothing was committed", 0},
      {"the COMMIT's answer, a single insert", kPauseAtCommit, false, "answers", false, 13, 0,
       nullptr, 1},
      {"the COMMIT's answer, 1,000 inserts and a read", kPauseAtCommit, true, "answers", false, 13,
       0, nullptr, 1},
      {"the COMMIT's answer, the server out of reach past the bound", kPauseAtCommit, false,
       "answers", false, 0, RM_STATUS_OUTCOME_UNKNOWN, "look at the file before", 1},
  };
  Admin admin;
  admin.Value(kPauseOnce);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("lost: ") + row.what);
    Heal();
    std::string file = Unique("lost_answer");
    Host c1("c1");
    ASSERT_EQ(c1.Do("create " + file).status, 0);
    ASSERT_EQ(c1.Do("open " + file).status, 0);
    ASSERT_EQ(c1.Do("insert 1 0 1").status, 0);
    std::string table =
        "recmgr.f" + admin.Value("SELECT id FROM recmgr.files WHERE name = '" + file + "'");
    if (row.pause != nullptr) {
      char sql[512];
      std::snprintf(sql, sizeof sql, row.pause, table.c_str());
      admin.Value(sql);
    }
    const int written = row.transaction ? 1000 : 1;
    std::string write = "insert 1 1 1";
    if (row.transaction) {
      ASSERT_EQ(c1.Do("begin").status, 0);
      Reply in = c1.Do("insert 1 1 1000");
      ASSERT_EQ(in.done, 1000) << in;
      ASSERT_EQ(c1.Do("find 1 1 1").done, 1) << "the read through the transaction";
      write = "end";
    }
    if (row.cut_first) {
      ASSERT_EQ(Cut("c1", row.cut), 0);
    }
    c1.Send(write);
    if (!row.cut_first) {
      usleep(1000000);  // the write is at the server, held by the trigger
      ASSERT_EQ(Cut("c1", row.cut), 0);
    }
    if (row.heal_after_s > 0) {
      sleep(static_cast<unsigned>(row.heal_after_s));
      ASSERT_EQ(Cut("c1", "off"), 0);
    }
    Reply r = c1.Wait(90);
    std::string why = Words(c1.Do("why"));
    std::printf("lost %s: %s; %s\n", row.what, Text(r).c_str(), why.c_str());
    EXPECT_EQ(r.status, row.status) << r << "; " << why;
    EXPECT_LE(r.ms, kOutcomeBoundMs) << r;
    if (row.reason != nullptr) {
      EXPECT_NE(why.find(row.reason), std::string::npos) << why;
    }
    // Once the server has let the old session go, the outcome is final.
    ASSERT_EQ(Cut("c1", "off"), 0);
    EXPECT_TRUE(admin.Until(BackendsOf("10.233.0.11") + " AND state <> 'idle'", "0", 40));
    std::map<std::string, int> t = Tally(c1.Do("walk"));
    EXPECT_EQ(t["1:0"], 1);
    int wrong = 0;
    for (int n = 1; n <= written; ++n) {
      auto it = t.find("1:" + std::to_string(n));
      if ((it == t.end() ? 0 : it->second) != row.there) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << "of " << written << " entries, each there " << row.there << " times";
    EXPECT_EQ(t.size(), size_t(1 + written * row.there));
  }
}

// The tool's load, when the link is cut while it writes, says which of
// the three outcomes it was: nothing loaded (the answer to an insert lost),
// everything loaded (the COMMIT's answer lost, the link back in time), or
// unknown, to be looked at before loading again (the link back too late;
// the server had committed).
TEST_F(PgNetwork, ToolLoadSaysWhatBecameOfItsEntries) {
#if !defined(RECMGR_PG_NET_TOOL) || !defined(RECMGR_PG_NET_SAMPLE)
  GTEST_SKIP() << "the lkup tool is not built";
#else
  struct Row {
    const char* what;
    const char* pause;
    int heal_after_s;  // after the cut; 0: only once the tool ended
    bool ok;
    const char* says;
    int there;
  };
  const Row rows[] = {
      {"an insert's answer lost", kPauseAtInsert, 0, false, "nothing was loaded", 0},
      {"the COMMIT's answer lost, the link back in time", kPauseAtCommit, 13, true,
       "loaded 45 entries", 1},
      {"the COMMIT's answer lost, the link back too late", kPauseAtCommit, 0, false,
       "before loading again", 1},
  };
  Admin admin;
  admin.Value(kPauseOnce);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Heal();
    std::string name = Unique("tool_load");
    std::string file = "postgresql:" + name;
    auto tool = [&](std::vector<std::string> args, std::string* output) {
      int out[2];
      if (pipe2(out, O_CLOEXEC) != 0) return -1;
      args.insert(args.begin(), RECMGR_PG_NET_TOOL);
      pid_t pid = SpawnIn("c1", args, {}, -1, out[1]);
      close(out[1]);
      std::string buffer;
      EXPECT_TRUE(ReadFrom(out[0], &buffer, output, 90, true)) << "the tool hangs";
      close(out[0]);
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string output;
    ASSERT_EQ(tool({"create", file}, &output), 0) << output;
    std::string table =
        "recmgr.f" + admin.Value("SELECT id FROM recmgr.files WHERE name = '" + name + "'");
    char sql[512];
    std::snprintf(sql, sizeof sql, row.pause, table.c_str());
    admin.Value(sql);
    std::thread cutter([&] {
      usleep(1000000);  // the load is at the server, held by the trigger
      Cut("c1", "both");
      if (row.heal_after_s > 0) {
        sleep(static_cast<unsigned>(row.heal_after_s));
        Cut("c1", "off");
      }
    });
    int exit_status = tool({"load", file, RECMGR_PG_NET_SAMPLE}, &output);
    cutter.join();
    std::printf("%s: exit %d: %s\n", row.what, exit_status, output.c_str());
    EXPECT_EQ(exit_status == 0, row.ok) << output;
    EXPECT_NE(output.find(row.says), std::string::npos) << output;
    Cut("c1", "off");
    EXPECT_TRUE(admin.Until(BackendsOf("10.233.0.11") + " AND state <> 'idle'", "0", 40));
    EXPECT_EQ(admin.Value("SELECT count(*) FROM " + table), std::to_string(45 * row.there));
  }
#endif
}

// Sessions end with libpq's terminate message, which the server logs as
// a normal end: a process that closes its last file ends its sessions at
// once, one that exits with files open (or inside a transaction) ends them
// at its exit.  Nothing in the server's log looks like a lost client.
TEST_F(PgNetwork, SessionsEndCleanly) {
  Admin admin;
  const std::string log_path = g_dir + "/log/server.log";
  const size_t log_start = ReadAll(log_path).size();
  std::string file = Unique("clean_end");
  {
    Host c1("c1"), c2("c2"), c3("c3");
    ASSERT_EQ(c1.Do("create " + file).status, 0);
    for (Host* h : {&c1, &c2, &c3}) ASSERT_EQ(h->Do("open " + file).status, 0);
    ASSERT_EQ(c1.Do("insert 1 0 5").status, 0);
    ASSERT_EQ(c2.Do("find 1 0 5").done, 5);
    ASSERT_EQ(c3.Do("begin").status, 0);
    ASSERT_EQ(c3.Do("insert 3 0 5").status, 0);
    ASSERT_EQ(c1.Do("walk").done, 5);
    ASSERT_EQ(c1.Do("close").status, 0);
    EXPECT_TRUE(admin.Until(BackendsOf("10.233.0.11"), "0", 5))
        << "c1's sessions outlive its last close";
    EXPECT_NE(admin.Value(BackendsOf("10.233.0.12")), "0") << "c2 has a file open";
    // c2 and c3 exit now, with their files open, c3 in its transaction.
  }
  EXPECT_TRUE(admin.Until(
      "SELECT count(*) FROM pg_stat_activity WHERE client_addr <<= '10.233.0.0/24'", "0", 10));
  const std::string log = ReadAll(log_path).substr(log_start);
  size_t ends = 0;
  for (size_t at = log.find("disconnection:"); at != std::string::npos;
       at = log.find("disconnection:", at + 1))
    ++ends;
  EXPECT_GE(ends, 3u) << log;
  for (const char* lost : {"could not receive data from client", "unexpected EOF",
                           "connection reset", "Connection reset"}) {
    EXPECT_EQ(log.find(lost), std::string::npos) << lost << " in:\n" << log;
  }
  // c3's transaction was rolled back.
  Host c1("c1");
  ASSERT_EQ(c1.Do("open " + file).status, 0);
  EXPECT_EQ(c1.Do("walk").done, 5);
}

// The server restarts under files open on two hosts: their calls give 20
// while it is down, and work again on the same blocks once it is up.
TEST_F(PgNetwork, ServerRestartsUnderOpenFiles) {
  std::string file = Unique("restart");
  Host c1("c1"), c2("c2");
  ASSERT_EQ(c1.Do("create " + file).status, 0);
  ASSERT_EQ(c1.Do("open " + file).status, 0);
  ASSERT_EQ(c2.Do("open " + file).status, 0);
  ASSERT_EQ(c1.Do("insert 1 0 3").status, 0);
  ASSERT_EQ(c2.Do("find 1 0 3").done, 3);

  ASSERT_EQ(Net("server '" + g_dir + "' stop"), 0);
  Reply down1 = c1.Do("insert 1 3 1"), down2 = c2.Do("find 1 0 1");
  EXPECT_EQ(down1.status, RM_STATUS_INACTIVE) << down1;
  EXPECT_EQ(down2.status, RM_STATUS_INACTIVE) << down2;
  EXPECT_LE(down1.ms, kCallBoundMs);
  EXPECT_LE(down2.ms, kCallBoundMs);

  ASSERT_EQ(Net("server '" + g_dir + "' start"), 0);
  Reply up1 = c1.Do("insert 1 4 2"), up2 = c2.Do("insert 2 0 2");
  EXPECT_EQ(up1.status, 0) << up1;
  EXPECT_EQ(up2.status, 0) << up2;
  EXPECT_EQ(c2.Do("find 1 4 2").done, 2);
  EXPECT_EQ(c1.Do("find 2 0 2").done, 2);
  Reply w = c1.Do("walk");
  EXPECT_EQ(w.done, 7) << w;  // 1:0-2, 1:4-5, 2:0-1: not the refused 1:3
}

// A primary with a synchronous standby, and clients given both hosts
// (target_session_attrs=read-write).  The primary's host dies in the middle
// of single inserts and of a load; two seconds later the standby is
// promoted.  Calls during the failover give 20 within the bound (or, for a
// commit whose answer was lost, its true outcome once the new primary
// answers), and the clients go on against the new primary on the same
// blocks, without reopening.  Every acknowledged insert is there once, and
// the load in flight left nothing.
TEST_F(PgNetwork, FailoverToASynchronousStandby) {
  ASSERT_EQ(Net("standby '" + g_dir + "'"), 0) << "the standby could not be built";
  struct OneServerAgain {
    ~OneServerAgain() { Net("standby-off '" + g_dir + "'"); }
  } one_server_again;
  std::vector<std::string> both_hosts;
  for (const auto& kv : ReadEnv(g_dir + "/client-ha.env"))
    both_hosts.push_back(kv.first + "=" + kv.second);
  Admin admin;
  std::string file = Unique("failover");
  Host c1("c1", both_hosts), c2("c2", both_hosts);
  ASSERT_EQ(c1.Do("create " + file).status, 0);
  ASSERT_EQ(c1.Do("open " + file).status, 0);
  ASSERT_EQ(c2.Do("open " + file).status, 0);
  ASSERT_EQ(c1.Do("insert 1 0 50").done, 50);
  // A load in flight: begun, its inserts streamed, not yet ended.
  ASSERT_EQ(c2.Do("begin").status, 0);
  ASSERT_EQ(c2.Do("insert 2 0 500").done, 500);
  c1.Send("insert-for 1 50 12");  // single inserts, through the failover
  usleep(1000000);
  ASSERT_EQ(Net("server '" + g_dir + "' kill"), 0);
  std::thread promote([&] {
    sleep(2);
    Net("promote '" + g_dir + "'");
  });
  Reply load = c2.Do("end", 90);
  Reply lone = c1.Wait(90);
  promote.join();
  std::map<int, int> failures;  // record n: its status
  int last = -1;
  for (const std::string& w : lone.records) {
    if (w.rfind("last:", 0) == 0) {
      last = std::atoi(w.c_str() + 5);
    } else {
      failures[std::atoi(w.c_str())] = std::atoi(w.c_str() + w.find(':') + 1);
    }
  }
  std::printf("at the failover: single inserts %s, %zu failed; the load's end %s\n",
              Text(lone).c_str(), failures.size(), Text(load).c_str());
  ASSERT_TRUE(lone.answered);
  EXPECT_LE(lone.ms, kOutcomeBoundMs) << lone;
  for (const auto& f : failures) {
    EXPECT_TRUE(f.second == RM_STATUS_INACTIVE || f.second == RM_STATUS_OUTCOME_UNKNOWN)
        << "record " << f.first << ": " << f.second;
  }
  EXPECT_EQ(load.status, RM_STATUS_INACTIVE) << load;
  EXPECT_LE(load.ms, kOutcomeBoundMs) << load;
  EXPECT_GT(lone.done, 0);
  // A call saw the failover: it failed, or (a commit whose answer was lost)
  // waited for the new primary to tell its outcome.
  EXPECT_TRUE(!failures.empty() || lone.ms > 1000) << "no call saw the failover";

  // The clients go on against the new primary, on the same blocks.
  Reply on1 = c1.Do("insert 1 40000 10"), on2 = c2.Do("insert 2 40000 10");
  EXPECT_EQ(on1.done, 10) << on1;
  EXPECT_EQ(on2.done, 10) << on2;
  std::map<std::string, int> t = Tally(c2.Do("walk"));
  int lost = 0, twice = 0, refused_there = 0, unknown_there = 0;
  for (int n = 0; n <= last; ++n) {
    const std::string k = "1:" + std::to_string(n);
    const int seen = t.count(k) ? t[k] : 0;
    twice += seen > 1;
    auto f = failures.find(n);
    if (f == failures.end()) {
      lost += seen == 0;  // acknowledged
    } else if (f->second == RM_STATUS_INACTIVE) {
      refused_there += seen;  // 20: nothing was committed
    } else {
      unknown_there += seen;
    }
  }
  EXPECT_EQ(lost, 0) << "acknowledged inserts lost";
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(refused_there, 0) << "inserts that gave 20 are there";
  int of_load = 0;
  for (const auto& kv : t) of_load += kv.first.rfind("2:", 0) == 0 ? kv.second : 0;
  EXPECT_EQ(of_load, 10) << "the load in flight left entries";
  EXPECT_EQ(t.size(), size_t(50 + lone.done + unknown_there + 10 + 10));
}

// A client that offers no TLS, a wrong password or reaches the server by a
// name its certificate is not for: the tool reports status 20 with
// libpq's reason, and no password is printed, nor written in the
// server's log.
TEST_F(PgNetwork, RefusedClientsGetTheReasonAndNoPassword) {
#ifndef RECMGR_PG_NET_TOOL
  GTEST_SKIP() << "the lkup tool is not built";
#else
  struct Row {
    const char* what;
    std::string env;
    const char* reason;
  };
  const Row rows[] = {
      {"no TLS", "PGSSLMODE=disable", "no pg_hba.conf entry"},
      {"a wrong password", "PGPASSFILE=" + g_dir + "/pgpass-wrong",
       "password authentication failed"},
      {"a certificate for another name", "PGHOST=other.recmgr.test", "does not match host name"},
      {"a good client", "PGAPPNAME=recmgr-net-test", nullptr},
  };
  std::vector<std::string> passwords;
  for (const char* f : {"/pgpass", "/pgpass-wrong"}) {
    std::string line = ReadAll(g_dir + f);
    passwords.push_back(line.substr(line.rfind(':') + 1, 32));
    ASSERT_EQ(passwords.back().size(), 32u);
  }
  std::string file = "postgresql:" + Unique("security");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = SpawnIn("c1", {RECMGR_PG_NET_TOOL, "create", file}, {row.env}, -1, out[1]);
    close(out[1]);
    std::string buffer, output;
    EXPECT_TRUE(ReadFrom(out[0], &buffer, &output, kHangSeconds, true)) << "the tool hangs";
    close(out[0]);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (row.reason == nullptr) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    } else {
      EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
      EXPECT_NE(output.find("status 20"), std::string::npos) << output;
      EXPECT_NE(output.find(row.reason), std::string::npos) << output;
    }
    for (const std::string& p : passwords) EXPECT_EQ(output.find(p), std::string::npos) << output;
  }
  std::string log = ReadAll(g_dir + "/log/server.log");
  EXPECT_FALSE(log.empty());
  for (const std::string& p : passwords)
    EXPECT_EQ(log.find(p), std::string::npos) << "in the server's log";
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--host") == 0) return HostMain();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
