// The built lkup program, run as a user runs it: arguments, standard input,
// exit status, standard output and standard error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Result {
  int status;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct Options {
  std::string input;             // standard input
  bool stderr_on_tty = false;    // standard error is a terminal (a pty)
  bool close_stdout = false;     // the reader of standard output goes away at once
  bool no_std_streams = false;   // started with standard output and error closed
  bool stdout_closed = false;    // started with standard output closed (>&-)
  std::vector<std::string> env;  // NAME=VALUE set in the child
  bool keep_stdin_open = false;  // standard input never ends while the child runs
  std::string stdout_path;       // standard output goes to this file (say /dev/full)
  bool as_nobody = false;        // run without root's rights, where the test runs as root
  long file_size_limit = -1;     // RLIMIT_FSIZE in bytes: writes beyond it fail as on a full disk
  bool stdin_on_tty =
      false;  // standard input is a terminal (a pty) that is typed input, then Ctrl-D
  // Called with what standard error has shown so far; may signal the child.
  std::function<void(pid_t, const std::string&)> on_stderr;
};

Options with_input(const std::string& input, bool stderr_on_tty = false) {
  Options o;
  o.input = input;
  o.stderr_on_tty = stderr_on_tty;
  return o;
}

Result lkup(const std::vector<std::string>& args, const Options& o = {}) {
  int in[2], out[2], err[2];
  int master = -1, slave = -1;
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  if (o.stderr_on_tty) {
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    err[0] = master;
    err[1] = slave;
  } else {
    EXPECT_EQ(pipe(err), 0);
  }
  int tty_master = -1, tty_slave = -1;
  if (o.stdin_on_tty) {
    EXPECT_EQ(openpty(&tty_master, &tty_slave, nullptr, nullptr, nullptr), 0);
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(o.stdin_on_tty ? tty_slave : in[0], 0);
    if (o.stdin_on_tty) {
      close(tty_master);
      close(tty_slave);
    }
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (o.no_std_streams) {
      close(1);
      close(2);
    }
    if (o.stdout_closed) close(1);
    for (const std::string& e : o.env) putenv(const_cast<char*>(e.c_str()));
    if (!o.stdout_path.empty()) {
      int fd = open(o.stdout_path.c_str(), O_WRONLY);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
      close(fd);
    }
    if (o.as_nobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
    if (o.file_size_limit >= 0) {
      signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of killing
      rlimit limit = {static_cast<rlim_t>(o.file_size_limit),
                      static_cast<rlim_t>(o.file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(LKUP_TOOL_PATH));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(LKUP_TOOL_PATH, argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (o.close_stdout) {
    close(out[0]);
    out[0] = -1;
  }
  signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  int held_stdin = -1;  // write end kept open (keep_stdin_open)
  auto input_done = [&] {
    if (o.keep_stdin_open)
      held_stdin = in[1];
    else
      close(in[1]);
    in[1] = -1;
  };
  if (o.stdin_on_tty) {
    close(tty_slave);
    std::string typed = o.input + "\x04";  // Ctrl-D ends the input
    EXPECT_EQ(write(tty_master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    input_done();
  }
  if (o.input.empty()) input_done();
  Result r{};
  for (;;) {
    std::vector<pollfd> fds;
    if (in[1] >= 0) fds.push_back({in[1], POLLOUT, 0});
    if (out[0] >= 0) fds.push_back({out[0], POLLIN, 0});
    if (err[0] >= 0) fds.push_back({err[0], POLLIN, 0});
    if (fds.empty()) break;
    poll(fds.data(), fds.size(), -1);
    for (pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in[1]) {
        ssize_t n = write(in[1], o.input.data() + written, o.input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 || written == o.input.size()) input_done();
        continue;
      }
      char buffer[65536];
      ssize_t n = read(p.fd, buffer, sizeof buffer);
      if (n <= 0) {  // a pty gives EIO once the child has gone
        close(p.fd);
        (p.fd == out[0] ? out[0] : err[0]) = -1;
        continue;
      }
      (p.fd == out[0] ? r.out : r.err).append(buffer, static_cast<std::size_t>(n));
      if (p.fd == err[0] && o.on_stderr) o.on_stderr(pid, r.err);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (held_stdin >= 0) close(held_stdin);
  if (tty_master >= 0) close(tty_master);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

class Cli : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lkup-cli-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_ = dir_ + "/entries.dat";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // A file loaded with the sample entries.
  void load_sample() {
    ASSERT_EQ(lkup({"create", file_}).status, 0);
    Result r = lkup({"load", file_, LKUP_SAMPLE_PATH});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }

  std::string dir_;
  std::string file_;
};

TEST_F(Cli, VersionAndHelp) {
  Result r = lkup({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("lkup ", 0), 0u);
  // help alone is the overview of every command, not the help of help.
  r = lkup({"help"});
  EXPECT_EQ(r.status, 0);
  for (const char* command : {"create", "load", "find", "dump", "info", "check"})
    EXPECT_NE(r.out.find("\n  " + std::string(command) + " "), std::string::npos)
        << command << r.out;
  EXPECT_EQ(r.out, lkup({"--help"}).out);
  // A command's help is the same text both ways, with the same usage line.
  for (const char* command : {"create", "load", "find", "dump", "info", "check"}) {
    r = lkup({"help", command});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: lkup " + std::string(command) + " "), std::string::npos) << r.out;
    EXPECT_EQ(r.out, lkup({command, "--help"}).out);
  }
  EXPECT_NE(lkup({"help", "find"}).out.find("--key2"), std::string::npos);
  EXPECT_NE(lkup({"help", "load"}).out.find("the same input loaded twice holds every entry twice"),
            std::string::npos);
}

// Each bad command line is refused with status 2 and a message that names
// what is wrong and what would be right, and nothing on standard output.
TEST_F(Cli, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{}, "lkup: give a command: create, load, find, dump, info, check, copy, replace, salvage, help"},
      {{"--raw"}, "lkup: give a command: "},
      {{"finf", "f", "x"}, "lkup: unknown command \"finf\"; did you mean \"find\"?\n"},
      {{"bogus"}, "lkup: unknown command \"bogus\"; the commands are create, load, find"},
      {{"-V"}, "lkup: unknown option \"-V\"; did you mean \"--version\"?\n"},
      {{"load", "--progress", "sometimes", "f"},
       "lkup: load: --progress: must be auto, always or never, not \"sometimes\"\n"},
      {{"load", "--progress", "2", "f"},
       "lkup: load: --progress: must be auto, always or never, not \"2\"\n"},
      {{"load", "--format", "1", "f"}, "lkup: load: --format: must be tsv or export, not \"1\"\n"},
      {{"load", "--progres", "never", "f"},
       "lkup: load: unknown option \"--progres\"; did you mean \"--progress\"?\n"},
      {{"dump", "f", "--format", "json"},
       "lkup: dump: --format: must be tsv or export, not \"json\"\n"},
      {{"dump", "f", "--key", "3"}, "lkup: dump: --key: must be 0, 1 or 2, not \"3\"\n"},
      {{"find", "f", "x", "--limit", "-1"},
       "lkup: find: --limit: must be a whole number (0: no limit), not \"-1\"\n"},
      {{"find", "f", "x", "--limit", "many"},
       "lkup: find: --limit: must be a whole number (0: no limit), not \"many\"\n"},
      {{"find", "f", "x", "--limit", "99999999999999999999999"},
       "lkup: find: --limit: must be a whole number"},
      {{"load", "--wait", "4294967297", "f"},
       "lkup: load: --wait: must be at most 2000000 (seconds), not \"4294967297\"\n"},
      {{"load", "--wait", "-1", "f"},
       "lkup: load: --wait: must be a whole number (seconds), not \"-1\"\n"},
      {{"find", "f", "x", "--kind"}, "lkup: find: --kind needs a value\n"},
      {{"find", "f", "--key1", "N"}, "lkup: find: --key1 needs 2 values, not 1\n"},
      {{"find", "f", "x", "--jsn"},
       "lkup: find: unknown option \"--jsn\"; did you mean \"--json\"?\n"},
      {{"find", "f", "x", "--key1", "N", "1"}, "excludes"},
      {{"find", "f", "x", "y"}, "lkup: find: unexpected argument y\n"},
      {{"find"}, "lkup: find: FILE is required\n"},
      {{"find", "f"}, "lkup: find: give TEXT, --key1 PART1 PART2 or --key2 PART1 PART2 PART3"},
      {{"find", "--raw", "--json", "f", "x"}, "cannot be combined with --raw"},
      {{"help", "nosuch"}, "lkup: help: no command \"nosuch\"; the commands are create, load"},
  };
  for (const Case& c : cases) {
    Result r = lkup(c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.err;
  }
}

TEST_F(Cli, CreateSaysSoOnStandardErrorAndKeepsExistingFiles) {
  Result r = lkup({"create", file_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, file_ + " created successfully.\n");
  r = lkup({"create", "-q", "--force", file_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");

  std::string missing = dir_ + "/no/such/dir.dat";
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{file_},
       2,
       "lkup: create: " + file_ + " exists; give --force to replace it and lose its records\n"},
      {{dir_}, 2, "lkup: create: " + dir_ + " is a directory\n"},
      // The system's reason beside the status; quiet keeps failures.
      {{"-q", missing},
       3,
       "Error creating " + missing +
           ". status = 25\n"
           "lkup: create " +
           missing + " failed, status 25: create I/O error: No such file or directory\n"},
      {{"--force", dir_},
       3,
       "Error creating " + dir_ +
           ". status = 25\n"
           "lkup: create " +
           dir_ + " failed, status 25: create I/O error: " + dir_ + " is a directory\n"},
      {{"--force", fifo},
       3,
       "Error creating " + fifo +
           ". status = 25\n"
           "lkup: create " +
           fifo + " failed, status 25: create I/O error: " + fifo +
           " is not a file (a device, a pipe or a socket)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = lkup(args);
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// A directory where the file should be is named as one by every command
// that reads a file, not only as "not a record manager file".
TEST_F(Cli, ADirectoryForTheFileIsNamedAsOne) {
  const std::vector<std::vector<std::string>> commands = {
      {"check", dir_}, {"info", dir_}, {"dump", dir_}, {"find", dir_, "x"}, {"salvage", dir_, "-"}};
  for (const auto& args : commands) {
    Result r = lkup(args);
    EXPECT_EQ(r.status, 3) << args[0];
    EXPECT_NE(r.err.find(dir_ + " is a directory\n"), std::string::npos) << args[0] << ": " << r.err;
    EXPECT_EQ(r.out, "") << args[0];
  }
}

// A name longer than the record manager's key buffer holds is refused
// with that limit, not with "invalid file name" alone.
TEST_F(Cli, ANameTooLongForTheKeyBufferSaysTheLimit) {
  const std::string name = dir_ + "/" + std::string(300, 'n');
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"create", name}, {"find", name, "x"}}) {
    Result r = lkup(args);
    EXPECT_EQ(r.status, 3) << args[0];
    EXPECT_NE(r.err.find("status 11: invalid file name: a file name holds at most 254 bytes"),
              std::string::npos)
        << args[0] << ": " << r.err;
  }
}

TEST_F(Cli, FindsByTextKindAndKeys) {
  load_sample();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"ア"},
       0,
       "ア\tN\t0000036004\t名詞,一般,ア\nアイ\tN\t0000037002\t名詞,一般,アイ\n"
       "アイ\tV\t0000038000\t動詞,自立,アイ\nアイス\tN\t0000039008\t名詞,一般,アイス\n"},
      {{"ア", "--kind", "V"}, 0, "アイ\tV\t0000038000\t動詞,自立,アイ\n"},
      {{"ア", "--limit", "1"}, 0, "ア\tN\t0000036004\t名詞,一般,ア\n"},
      // Key 0 ignores case; the text must match it exactly.
      {{"abc"}, 0, "abc\tN\t0000042002\t名詞,一般,エービーシー\n"},
      {{"Ab", "--kind", "V"}, 0, "Abc\tV\t0000043000\t動詞,自立,エービーシー\n"},
      {{"アイ", "--exact", "--kind", "N"}, 0, "アイ\tN\t0000037002\t名詞,一般,アイ\n"},
      {{"--key1", "N", "0000040"}, 0, "ヂ\tN\t0000040006\t名詞,一般,ヂ\n"},
      // JSON Lines: the variable part as text, and its bytes in base64.
      {{"無印", "--json"},
       0,
       "{\"text\":\"無印\",\"kind\":\"N\",\"rest\":\"0000045005\",\"variable\":\"\","
       "\"variable_base64\":\"\"}\n"},
      {{"アイス", "--json"},
       0,
       "{\"text\":\"アイス\",\"kind\":\"N\",\"rest\":\"0000039008\",\"variable\":\"名詞,一般,"
       "アイス\","
       "\"variable_base64\":\"lryOjCyI6pTKLINBg0ODWA==\"}\n"},
      {{"アイ", "--kind", "X"}, 1, ""},
      {{"--key1", "N", "9999999"}, 1, ""},
      {{"ﾝ"}, 1, ""},
      {{"--key2", "N", "0000039", "0"}, 0, "アイス\tN\t0000039008\t名詞,一般,アイス\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"find", file_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = lkup(args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
}

TEST_F(Cli, RawWritesTheFilesBytes) {
  load_sample();
  Result r = lkup({"--raw", "find", file_, "\x83\x41\x83\x43\x83\x58"});  // アイス
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\x83\x41\x83\x43\x83\x58\tN\t0000039008\t\x96\xBC\x8E\x8C,\x88\xEA\x94\xCA,"
            "\x83\x41\x83\x43\x83\x58\n");
  r = lkup({"find", "--raw", file_, "\xDD", "--trace"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "*** \x8C\x9F\x8D\xF5\x82\x50\x81\x40"
            "ERROR rc=[9]***\n");
}

// Standard output carries only results, in every mode; the library's lines
// (converted, or raw) and every diagnostic go to standard error.
TEST_F(Cli, OnlyResultsOnStandardOutput) {
  load_sample();
  const std::string kTrace =
      "*** 検索６= [N000003900] [N000003900], 見つかったよ ***\n"
      "*** 検索６=[N000003900] [N000004000], 見つかったよ ***\n";
  const std::string kAisuJson =
      "{\"text\":\"アイス\",\"kind\":\"N\",\"rest\":\"0000039008\",\"variable\":\"名詞,一般,"
      "アイス\","
      "\"variable_base64\":\"lryOjCyI6pTKLINBg0ODWA==\"}\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      // Past the last text: the library's end-of-file line, when asked.
      {{"find", file_, "ﾝ", "--trace"}, 1, "", "*** 検索１　ERROR rc=[9]***\n"},
      {{"find", file_, "ﾝ", "--json", "--trace"}, 1, "", "*** 検索１　ERROR rc=[9]***\n"},
      {{"--raw", "find", file_, "\xDD", "--trace"},
       1,
       "",
       "*** \x8C\x9F\x8D\xF5\x82\x50\x81\x40"
       "ERROR rc=[9]***\n"},
      // The last text of key 0: found, then the library's end-of-file line.
      {{"find", file_, "ｱｲｳ", "--exact", "--trace"},
       0,
       "ｱｲｳ\tN\t0000035006\t名詞,一般,アイウ\n",
       "*** 検索３　ERROR rc=[9]***\n"},
      {{"find", file_, "--key2", "N", "0000039", "0", "--trace"},
       0,
       "アイス\tN\t0000039008\t名詞,一般,アイス\n",
       kTrace},
      {{"find", file_, "--key2", "N", "0000039", "0", "--json", "--trace"}, 0, kAisuJson, kTrace},
      // Without --trace a walk's normal end and key 2's traces say nothing.
      {{"find", file_, "ﾝ"}, 1, "", ""},
      {{"find", file_, "ｱｲｳ", "--exact"}, 0, "ｱｲｳ\tN\t0000035006\t名詞,一般,アイウ\n", ""},
      {{"find", file_, "--key2", "N", "0000039", "0"},
       0,
       "アイス\tN\t0000039008\t名詞,一般,アイス\n",
       ""},
      {{"create", path("new.dat")}, 0, "", path("new.dat") + " created successfully.\n"},
      {{"dump", path("new.dat")}, 0, "", ""},
      {{"check", path("new.dat")}, 0, path("new.dat") + ": consistent\n", ""},
  };
  for (const Case& c : cases) {
    Result r = lkup(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
  // info's result is the library's statistics report.
  Result r = lkup({"info", file_});
  EXPECT_NE(r.out.find("登録済ﾚｺｰﾄﾞ数 =    45"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

// Every path to standard output checks its writes: a full disk is a write
// error and status 2, said once.
TEST_F(Cli, WriteErrorsOnEveryOutputPath) {
  load_sample();
  write_file(path("one.tsv"), "新\tN\t1\n");
  const std::vector<std::vector<std::string>> cases = {
      {"find", file_, "ア"},
      {"find", file_, "ア", "--json"},
      {"find", file_, "--key1", "N", "0000040"},
      {"find", file_, "--key2", "N", "0000039", "0"},
      {"dump", file_},
      {"dump", file_, "--format", "export"},
      {"info", file_},
      {"check", file_},
      {"load", file_, path("one.tsv")},
      {"help"},
      {"help", "find"},
      {"find", "--help"},
      {"--version"},
  };
  Options o;
  o.stdout_path = "/dev/full";
  for (const std::vector<std::string>& args : cases) {
    Result r = lkup(args, o);
    EXPECT_EQ(r.status, 2) << args[0] << " " << args.back();
    std::size_t at = r.err.find("lkup: write error: No space left on device\n");
    EXPECT_NE(at, std::string::npos) << args[0] << " " << args.back() << ": " << r.err;
    EXPECT_EQ(r.err.find("lkup: write error", at + 1), std::string::npos) << r.err;
  }
}

// The edges a new user meets, each once a fault: a record no lookup can
// read, a walk's normal end, -q, a closed standard output, a Shift-JIS
// locale, CP932 or export-format input where UTF-8 text was expected.
TEST_F(Cli, RoughEdges) {
  load_sample();
  // 4000 bytes: stored and dumped, but longer than a lookup reads.
  std::string long_record(215, '\0');
  long_record.replace(0, 4, "long");
  long_record[201] = 'N';
  long_record[202] = '1';
  long_record += std::string(4000 - 215, 'v');
  // 3925 bytes: the longest a lookup reads, no warning.
  std::string edge_record = long_record.substr(0, 3925);
  edge_record.replace(0, 4, "abb\0", 4);  // "abc" follows it
  write_file(path("long.exp"), std::to_string(long_record.size()) + "," + long_record + "\r\n" +
                                   std::to_string(edge_record.size()) + "," + edge_record + "\r\n");
  Result r = lkup({"load", "--format", "export", file_, path("long.exp")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(path("long.exp") + ": line 1: warning: the record is 4000 bytes; lookups"),
            std::string::npos)
      << r.err;
  write_file(path("cp932.tsv"), "\x83\x41\x83\x43\tN\t1\n");  // アイ in CP932
  write_file(path("sample.exp"), lkup({"dump", "--format", "export", file_}).out);
  write_file(path("sample.json"), lkup({"dump", "--json", file_}).out);
  const std::string kAisu = "\x83\x41\x83\x43\x83\x58";  // アイス in CP932
  const std::vector<std::string> kSjis = {"LC_ALL=", "LC_CTYPE=", "LANG=ja_JP.SJIS"};
  const std::vector<std::string> kUtf8 = {"LC_ALL=C.UTF-8"};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool stdout_closed;
    int status;
    std::string out;
    std::string err;  // a part of standard error; "" when it is empty
  } cases[] = {
      {{"find", file_, "long"},
       {},
       false,
       3,
       "",
       "lkup: read " + file_ +
           " failed, status 22: data buffer length: a record is longer than the 3925 bytes a "
           "lookup can read (lkup dump shows it)\n"},
      {{"find", file_, "ﾝ"}, {}, false, 1, "", ""},
      {{"find", file_, "ﾝ", "--trace"}, {}, false, 1, "", "*** 検索１　ERROR rc=[9]***\n"},
      {{"find", "-q", file_, "ア"}, {}, false, 0, "", ""},
      {{"find", "--quiet", file_, "ﾝ"}, {}, false, 1, "", ""},
      {{"find", "-q", file_, "long"}, {}, false, 3, "", "failed, status 22"},
      {{"dump", file_}, {}, true, 2, "", "lkup: write error: Bad file descriptor\n"},
      {{"find", file_, "ア"}, {}, true, 2, "", "lkup: write error: Bad file descriptor\n"},
      {{"--version"}, {}, true, 2, "", "lkup: write error: Bad file descriptor\n"},
      {{"find", file_, kAisu}, kSjis, false, 0, kAisu + "\tN\t0000039008\t\x96\xBC\x8E\x8C,\x88\xEA\x94\xCA," + kAisu + "\n", ""},
      {{"find", file_, kAisu},
       kUtf8,
       false,
       2,
       "",
       "lkup: TEXT: invalid UTF-8 (CP932 text? give --raw, or convert it with iconv -f CP932 -t "
       "UTF-8)\n"},
      {{"find", file_, kAisu},
       {"LC_ALL=ja_JP.eucJP"},
       false,
       2,
       "",
       "the locale's codeset is EUCJP, which the tool does not read: CP932 text? give --raw"},
      {{"load", file_, path("cp932.tsv")},
       {},
       false,
       2,
       "",
       path("cp932.tsv") +
           ": line 1: text: invalid UTF-8 (CP932 text? give --raw, or convert it with iconv -f "
           "CP932 -t UTF-8)\n"},
      {{"load", file_, path("sample.exp")},
       {},
       false,
       2,
       "",
       "found 1 field (this looks like the export format: give --format export)\n"},
      {{"load", file_, path("sample.json")},
       {},
       false,
       2,
       "",
       "found 1 field (this looks like JSON Lines, which load does not read: dump in the text or "
       "export format)\n"},
      {{"load", "--format", "export", file_, path("cp932.tsv")},
       {},
       false,
       2,
       "",
       "line 1: bad length: expected decimal digits and a comma (this looks like the text format: "
       "leave out --format export)\n"},
      {{"check", file_},
       {},
       false,
       0,
       file_ + ": consistent\n",
       "lkup: " + file_ +
           ": warning: 1 record is longer than the 3925 bytes a lookup can read (the longest 4000 "
           "bytes, the first \"long\"): lkup find fails on them; lkup dump shows them\n"},
  };
  for (const Case& c : cases) {
    Options o;
    o.env = c.env;
    o.stdout_closed = c.stdout_closed;
    r = lkup(c.args, o);
    std::string what = c.args[0] + " " + c.args.back();
    EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << what;
    if (c.err.empty())
      EXPECT_EQ(r.err, "") << what;
    else
      EXPECT_NE(r.err.find(c.err), std::string::npos) << what << ": " << r.err;
  }
  r = lkup({"find", file_, "abb"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "abb\tN\t1\t" + std::string(3925 - 215, 'v') + "\n");
  // Whatever dump writes loads back: the long record too, both formats.
  for (const char* format : {"export", "tsv"}) {
    std::string dump = lkup({"dump", "--format", format, file_}).out;
    write_file(path("dump"), dump);
    ASSERT_EQ(lkup({"create", "--force", "-q", path("copy.dat")}).status, 0);
    r = lkup({"load", "-q", "--format", format, path("copy.dat"), path("dump")});
    EXPECT_EQ(r.status, 0) << format << ": " << r.err;
    EXPECT_EQ(lkup({"dump", "--format", format, path("copy.dat")}).out, dump) << format;
  }
}

// ソ, 表, 能, 十 and 予 end in the byte of a backslash: in a Shift-JIS
// locale and under --raw they load, show and dump as the characters they are.
TEST_F(Cli, ShiftJisCharactersEndingInABackslashByte) {
  const std::string kSo = "\x83\x5C", kHyou = "\x95\x5C", kNou = "\x94\x5C";
  const std::string kJuu = "\x8F\x5C", kYo = "\x97\x5C";
  const std::string tsv = kSo + kHyou + "\tN\t1\t" + kNou + kJuu + "\\t" + kYo + "\n";
  write_file(path("sjis.tsv"), tsv);
  std::vector<std::vector<std::string>> environments = {{"LC_ALL=C", "--raw"}};
  // The locale, made in a directory of the test's own when the system has
  // not generated it (localedef warns that SHIFT_JIS is not ASCII-compatible
  // and exits 1, but makes it).
  std::string locpath;
  if (std::system("locale -a 2>/dev/null | grep -qix 'ja_JP.sjis'") != 0) {
    int exit_status = std::system(("localedef -c -i ja_JP -f SHIFT_JIS '" +
                                   path("ja_JP.SJIS") + "' >/dev/null 2>&1")
                                      .c_str());
    (void)exit_status;  // 1 even when it made the locale: the stat tells
    struct stat st;
    if (stat(path("ja_JP.SJIS").c_str(), &st) == 0) locpath = "LOCPATH=" + dir_;
  }
  if (locpath.empty() && std::system("locale -a 2>/dev/null | grep -qix 'ja_JP.sjis'") != 0)
    std::fprintf(stderr,
                 "ja_JP.SJIS: no such locale and localedef could not make it (the "
                 "locales package?): only --raw is tried\n");
  else
    environments.push_back({"LC_ALL=ja_JP.SJIS"});
  for (const std::vector<std::string>& env : environments) {
    Options o;
    o.env = {env[0]};
    if (!locpath.empty()) o.env.push_back(locpath);
    std::vector<std::string> raw(env.begin() + 1, env.end());
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), raw.begin(), raw.end());
      return lkup(args, o);
    };
    ASSERT_EQ(run({"create", "--force", "-q", file_}).status, 0);
    Result r = run({"load", "-q", file_, path("sjis.tsv")});
    ASSERT_EQ(r.status, 0) << env[0] << ": " << r.err;
    EXPECT_EQ(run({"dump", file_}).out, tsv) << env[0];
    r = run({"find", file_, kSo + kHyou});
    EXPECT_EQ(r.status, 0) << env[0] << ": " << r.err;
    EXPECT_EQ(r.out, kSo + kHyou + "\tN\t1\t" + kNou + kJuu + "\\t" + kYo + "\n") << env[0];
  }
}

// The tool takes from the locale what it uses of it (characters, messages,
// numbers), not all of it: whatever mix of variables names the locale,
// its messages and numbers are what setlocale(LC_ALL, "") gives them,
// asked here of libc in a child with the same environment.
TEST_F(Cli, MessagesAndNumbersFollowTheWholeLocale) {
  // A locale with its own messages (libc-l10n) and a decimal comma, made in
  // a directory of the test's own.
  int made = std::system(
      ("localedef -c -i de_DE -f UTF-8 '" + path("de_DE.UTF-8") + "' >/dev/null 2>&1").c_str());
  (void)made;  // localedef's status counts warnings too: the stat tells
  struct stat st;
  if (stat(path("de_DE.UTF-8").c_str(), &st) != 0)
    GTEST_SKIP() << "localedef could not make de_DE.UTF-8 (the locales package?)";
  load_sample();
  const std::vector<std::string> kCleared = {
      "LC_ALL=",        "LC_CTYPE=",      "LC_NUMERIC=",        "LC_MESSAGES=", "LC_COLLATE=",
      "LC_MONETARY=",   "LC_TIME=",       "LC_PAPER=",          "LC_NAME=",     "LC_ADDRESS=",
      "LC_TELEPHONE=",  "LC_MEASUREMENT=", "LC_IDENTIFICATION=", "LANG=",        "LANGUAGE=",
      "LOCPATH=" + dir_};
  // What libc says in that environment: ENOENT's message, and 1.5.
  auto whole_locale = [&](const std::vector<std::string>& env) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      std::setlocale(LC_ALL, "");
      char text[512];
      int n = std::snprintf(text, sizeof text, "%s\n%.1f", std::strerror(ENOENT), 1.5);
      _exit(write(out[1], text, n) == n ? 0 : 1);
    }
    close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    return text;
  };
  const std::vector<std::vector<std::string>> cases = {
      {"LC_ALL=de_DE.UTF-8"},
      {"LANG=de_DE.UTF-8"},
      {"LC_ALL=de_DE.UTF-8", "LANG=xx_XX.UTF-8", "LC_TIME=xx_XX.UTF-8"},
      {"LANG=de_DE.UTF-8", "LC_TIME=xx_XX.UTF-8"},
      {"LANG=xx_XX.UTF-8", "LC_MESSAGES=de_DE.UTF-8"},
      {"LANG=C.UTF-8", "LC_NUMERIC=de_DE.UTF-8"},
      {"LANG=de_DE.UTF-8", "LC_MESSAGES=C"},
      {"LC_ALL=xx_XX.UTF-8"},
      {"LANG=C.UTF-8"},
  };
  bool translated = false;
  for (const std::vector<std::string>& vars : cases) {
    Options o;
    o.env = kCleared;
    o.env.insert(o.env.end(), vars.begin(), vars.end());
    std::string what;
    for (const std::string& v : vars) what += v + " ";
    const std::string expected = whole_locale(o.env);
    const std::string message = expected.substr(0, expected.find('\n'));
    const char decimal_point = expected.substr(expected.find('\n') + 1) == "1,5" ? ',' : '.';
    translated = translated || message != "No such file or directory";
    Result r = lkup({"load", file_, path("no-such-input.tsv")}, o);
    EXPECT_EQ(r.status, 2) << what;
    EXPECT_EQ(r.err, "lkup: " + path("no-such-input.tsv") + ": " + message + "\n") << what;
    r = lkup({"info", file_}, o);
    EXPECT_EQ(r.status, 0) << what << r.err;
    std::size_t unit = r.out.find(" KiB");
    if (unit == std::string::npos) unit = r.out.find(" MiB");
    ASSERT_NE(unit, std::string::npos) << what << r.out;
    ASSERT_GE(unit, 2u);
    EXPECT_EQ(r.out[unit - 2], decimal_point) << what << r.out;
  }
  if (!translated)
    std::fprintf(stderr, "de_DE: libc's messages are not translated here (libc-l10n?): only the "
                         "numbers tell the categories apart\n");
}

TEST_F(Cli, TextThatCp932CannotHold) {
  load_sample();
  Result r = lkup({"find", file_, "雪☃"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "lkup: TEXT: character U+2603 has no CP932 form\n");
  r = lkup({"load", file_, "-"}, with_input("雪\tN\t1\n☃\tN\t2\n"));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("lkup: standard input: line 2: text: character U+2603 has no CP932 form\n"),
            std::string::npos)
      << r.err;
}

// A bad line stops the load and leaves the file as it was.
TEST_F(Cli, BadLineLeavesTheFileUnchanged) {
  load_sample();
  std::string before = lkup({"dump", file_}).out;
  std::string bytes_before = read_file(file_);
  struct Case {
    const char* input;
    const char* format;
    const char* message;
  } cases[] = {
      {"新\tN\t1\n\n新\tNN\t2\n", "tsv", "line 3: the kind code must be one byte in CP932, not 2"},
      {"新\tN\n", "tsv", "line 1: missing field"},
      {"新\tN\t12345678901234\n", "tsv", "line 1: the rest of the fixed part is 14 bytes"},
      {"新\tN\t1\t\\x4\n", "tsv", "line 1: variable part: \\x needs two hexadecimal digits"},
      {"215,short\r\n", "export", "line 1: the record ends after 7 of its 215 bytes"},
      {"12,abc\r\n", "export", "line 1: bad length: 12"},
  };
  for (const Case& c : cases) {
    write_file(path("input"), c.input);
    Result r = lkup({"load", "--format", c.format, file_, path("input")});
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_NE(r.err.find(path("input") + ": " + c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("is unchanged"), std::string::npos);
  }
  EXPECT_EQ(lkup({"dump", file_}).out, before);
  EXPECT_EQ(read_file(file_), bytes_before);
}

// Records with bytes no text shows survive dump and load in both formats.
TEST_F(Cli, DumpAndLoadRoundTrip) {
  std::string awkward;
  auto add = [&](std::string record) {
    awkward += std::to_string(record.size()) + "," + record + "\r\n";
  };
  std::string r1(215, '\0');
  r1.replace(0, 7, std::string("a\0b\t\\\x81\xFF", 7));  // NUL inside, tab, bad CP932
  r1[201] = '\0';
  r1[214] = '\n';
  add(r1);
  std::string r2(215, 'x');
  r2[201] = '\x83';  // half of a double-byte character as the kind
  add(r2 + std::string("\r\n\0\0", 4));
  std::string r3(215, '\0');
  r3.replace(0, 6, "\x83\x41\x83\x43\x83\x58");
  r3[201] = 'N';
  add(r3 + "var");
  write_file(path("in.exp"), awkward);
  ASSERT_EQ(lkup({"create", file_}).status, 0);
  Result r = lkup({"load", "--format", "export", file_, path("in.exp")});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* key : {"0", "1", "2"}) {
    for (bool raw : {false, true}) {
      std::vector<std::string> dump = {"dump", "--key", key, file_};
      if (raw) dump.push_back("--raw");
      std::string export_dump = lkup({"dump", "--key", key, "--format", "export", file_}).out;
      std::string tsv = lkup(dump).out;
      write_file(path("dump.tsv"), tsv);
      std::string copy = path("copy.dat");
      ASSERT_EQ(lkup({"create", "--force", copy}).status, 0);
      std::vector<std::string> load = {"load", copy, path("dump.tsv")};
      if (raw) load.push_back("--raw");
      r = lkup(load);
      ASSERT_EQ(r.status, 0) << r.err << tsv;
      EXPECT_EQ(lkup({"dump", "--key", key, "--format", "export", copy}).out, export_dump);
      EXPECT_EQ(lkup(dump).out.size(), tsv.size());
    }
  }
  std::string export_dump = lkup({"dump", "--format", "export", file_}).out;
  write_file(path("dump.exp"), export_dump);
  ASSERT_EQ(lkup({"create", "--force", path("copy.dat")}).status, 0);
  ASSERT_EQ(lkup({"load", "--format", "export", path("copy.dat"), path("dump.exp")}).status, 0);
  EXPECT_EQ(lkup({"dump", "--format", "export", path("copy.dat")}).out, export_dump);
  // Key 0 order: the shortest text first, and the bytes shown escaped.
  EXPECT_EQ(lkup({"dump", file_}).out.substr(0, 19), "a\\x00b\\t\\\\\\x81\\xFF\t");
}

TEST_F(Cli, InfoAndCheck) {
  load_sample();
  Result r = lkup({"info", file_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  ﾚｺｰﾄﾞ長       =   215 | ﾍﾟｰｼﾞ･ｻｲｽﾞ    =  4096 | ｲﾝﾃﾞｯｸｽ数      3\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  登録済ﾚｺｰﾄﾞ数 =    45 |"), std::string::npos);
  EXPECT_NE(r.out.find("durability: "), std::string::npos);
  r = lkup({"check", file_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind(file_ + ": consistent", 0), 0u);

  write_file(path("garbage.dat"), std::string(8192, 'g'));
  for (const std::string& bad : {path("missing.dat"), path("garbage.dat")}) {
    for (const char* command : {"check", "info", "find", "dump", "load"}) {
      std::vector<std::string> args = {command, bad};
      if (std::string(command) == "find") args.push_back("x");
      r = lkup(args, with_input("a\tN\t1\n"));
      EXPECT_EQ(r.status, 3) << command << " " << bad;
      EXPECT_NE(r.err.find("failed, status "), std::string::npos) << r.err;
    }
  }
}

// A file that cannot be used is said so once, on standard error, by every
// command; an entry file that was damaged is told apart from a file that
// never was one.
TEST_F(Cli, UnusableFilesAreToldOnceAndApart) {
  load_sample();
  std::string good = read_file(file_);
  ASSERT_GT(good.size(), 16384u);
  write_file(path("garbage.dat"), std::string(8192, 'g'));
  write_file(path("truncated.dat"), good.substr(0, 8192));
  std::string overwritten = good;
  overwritten.replace(0, 4096, std::string(4096, 'g'));  // the first meta page
  write_file(path("overwritten.dat"), overwritten);
  struct Case {
    const char* name;
    std::string says;
  } cases[] = {
      {"missing.dat", "status 12: file not found\n"},
      {"garbage.dat", "status 30: not a record manager file\n"},
      {"truncated.dat", "status 30: " + path("truncated.dat") + " is damaged"},
      {"overwritten.dat", "status 30: " + path("overwritten.dat") + " is damaged"},
  };
  const std::string way_back =
      "; restore it from a backup, or save what can still be read with lkup salvage\n";
  for (const Case& c : cases) {
    for (const char* command : {"check", "info", "find", "dump", "load"}) {
      std::vector<std::string> args = {command, path(c.name)};
      if (std::string(command) == "find") args.push_back("x");
      Result r = lkup(args, with_input("a\tN\t1\n"));
      EXPECT_EQ(r.status, 3) << command << " " << c.name;
      EXPECT_EQ(r.out, "") << command << " " << c.name;
      std::string line = r.err.substr(0, r.err.find('\n') + 1);
      EXPECT_EQ(line, r.err) << command << " " << c.name;
      EXPECT_EQ(line.rfind("lkup: ", 0), 0u) << line;
      EXPECT_NE(line.find(" failed, " + c.says), std::string::npos) << command << " " << line;
      if (c.says.find("is damaged") != std::string::npos) {
        EXPECT_EQ(line.substr(line.size() - std::min(line.size(), way_back.size())), way_back)
            << line;
      }
    }
  }
}

// A postgresql: file whose server cannot be reached: libpq's reason is
// shown beside status 20, once, on standard error.
TEST_F(Cli, UnreachableServerShowsLibpqsReason) {
  setenv("PGHOST", "127.0.0.1", 1);
  setenv("PGPORT", "1", 1);
  for (const char* command : {"check", "info", "find", "dump", "load"}) {
    std::vector<std::string> args = {command, "postgresql:unreachable"};
    if (std::string(command) == "find") args.push_back("x");
    Result r = lkup(args, with_input("a\tN\t1\n"));
    EXPECT_EQ(r.out, "") << command;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << command << ": " << r.err;
    EXPECT_NE(r.err.find(" failed, status 20: record manager inactive: "), std::string::npos)
        << command << ": " << r.err;
    EXPECT_NE(r.err.find("port 1 failed"), std::string::npos) << command << ": " << r.err;
  }
  unsetenv("PGHOST");
  unsetenv("PGPORT");
}

TEST_F(Cli, ProgressBarOnlyOnATerminal) {
  ASSERT_EQ(lkup({"create", file_}).status, 0);
  std::string input = read_file(LKUP_SAMPLE_PATH);
  Result r = lkup({"load", "--progress", "always", file_}, with_input(input, true));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find(" entries/s"), std::string::npos) << r.err;
  r = lkup({"load", "--progress", "always", file_}, with_input(input, false));
  EXPECT_EQ(r.err, "");
  r = lkup({"load", "--progress", "never", file_}, with_input(input, true));
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("loaded 45 entries into "), std::string::npos);
  // From a file, whose size is known, the bar shows the share read too.
  r = lkup({"load", "--progress", "always", file_, LKUP_SAMPLE_PATH}, with_input("", true));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("] 100%  45 entries"), std::string::npos) << r.err;
}

// Ctrl-C in the middle of a load rolls it back.  The bar, drawn after the
// first insert, tells when the load is under way; standard input stays
// open, so the tool is waiting for more when the signal comes.
TEST_F(Cli, InterruptedLoadLeavesTheFileUnchanged) {
  load_sample();
  std::string before = lkup({"dump", file_}).out;
  struct Case {
    int signal;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
  for (const Case& c : cases) {
    Options o;
    o.stderr_on_tty = true;
    bool sent = false;
    o.on_stderr = [&](pid_t pid, const std::string& err) {
      if (!sent && err.find("entries/s") != std::string::npos) {
        kill(pid, c.signal);
        sent = true;
      }
    };
    o.input = "新\tN\t1\n";
    o.keep_stdin_open = true;
    Result r = lkup({"load", "--progress", "always", file_, "-"}, o);
    EXPECT_TRUE(sent);
    EXPECT_EQ(r.status, c.status) << c.signal;
    EXPECT_NE(r.err.find("lkup: load: interrupted; " + file_ + " is unchanged"), std::string::npos)
        << r.err;
    EXPECT_EQ(lkup({"dump", file_}).out, before);
  }
}

// A load on a file that another process is loading says that it waits, and
// Ctrl-C ends the wait at once, changing nothing.  The first load holds
// its transaction open, waiting for more input, while the second runs.
TEST_F(Cli, ASecondLoadSaysItWaitsForTheWriterAndCtrlCEndsTheWait) {
  load_sample();
  std::string before = lkup({"dump", file_}).out;
  Options first;
  first.stderr_on_tty = true;
  first.input = "新\tN\t1\n";
  first.keep_stdin_open = true;
  bool second_ran = false;
  Result second{};
  first.on_stderr = [&](pid_t pid, const std::string& err) {
    if (second_ran || err.find("entries/s") == std::string::npos) return;
    second_ran = true;
    Options o;
    o.input = "二\tN\t2\n";
    bool sent = false;
    o.on_stderr = [&](pid_t waiting, const std::string& said) {
      if (!sent && said.find("waiting for another writer") != std::string::npos) {
        kill(waiting, SIGINT);
        sent = true;
      }
    };
    second = lkup({"load", file_, "-"}, o);
    kill(pid, SIGINT);
  };
  Result r = lkup({"load", "--progress", "always", file_, "-"}, first);
  ASSERT_TRUE(second_ran);
  EXPECT_EQ(second.status, 130);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "lkup: load: waiting for another writer on " + file_ +
                            " (Ctrl-C gives up)\n"
                            "lkup: load: interrupted; " +
                            file_ + " is unchanged\n");
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(lkup({"dump", file_}).out, before);
}

// What a load says on success, by itself and when quiet.
TEST_F(Cli, LoadSummary) {
  ASSERT_EQ(lkup({"create", "-q", file_}).status, 0);
  write_file(path("one.tsv"), "一\tN\t1\n");
  write_file(path("two.tsv"), "一\tN\t1\n二\tN\t2\n");
  struct Case {
    std::vector<std::string> args;
    std::string out;  // its beginning
  } cases[] = {
      {{"load", file_, path("one.tsv")}, "loaded 1 entry into " + file_ + " in "},
      {{"load", file_, path("two.tsv")}, "loaded 2 entries into " + file_ + " in "},
      {{"load", "-q", file_, path("two.tsv")}, ""},
      {{"load", "--quiet", file_, path("one.tsv")}, ""},
  };
  for (const Case& c : cases) {
    Result r = lkup(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err, "");
  }
  // A load appends: the same input twice holds its entries twice.
  EXPECT_EQ(lkup({"find", file_, "二", "--exact"}).out, "二\tN\t2\n二\tN\t2\n");
  // Typed at a terminal, the entries are asked for.
  Options o;
  o.stdin_on_tty = true;
  o.input = "三\tN\t3\n";
  Result r = lkup({"load", "-q", file_}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "lkup: load: reading entries from standard input; end them with Ctrl-D\n");
  EXPECT_EQ(lkup({"find", file_, "三"}).out, "三\tN\t3\n");
}

// A load that cannot write says why, and that nothing was loaded, before or
// without blaming a line of its input.
TEST_F(Cli, LoadThatCannotWriteChangesNothing) {
  load_sample();
  std::string before = read_file(file_);
  std::string many;
  for (int i = 0; i < 3000; ++i)
    many += "w" + std::to_string(100000 + i) + "\tN\t" + std::to_string(i) + "\n";
  write_file(path("many.tsv"), many);
  Options full_disk;
  full_disk.file_size_limit = static_cast<long>(before.size());
  Result r = lkup({"load", file_, path("many.tsv")}, full_disk);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("failed, status 18: disk full\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("lkup: nothing was loaded; " + file_ + " is unchanged\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("line "), std::string::npos) << r.err;
  EXPECT_EQ(read_file(file_), before);
}

// Read-only for the one who loads: root may write any file, so the load
// runs as nobody.  The first line is bad: the file is what is said.
TEST_F(Cli, LoadIntoAFileReadOnlyForTheUserChangesNothing) {
  if (geteuid() == 0) {
    // A build in a directory only root may enter (a package built under
    // /root) keeps nobody from the tool itself: exec fails with 127.
    Options probe;
    probe.as_nobody = true;
    Result r = lkup({"--version"}, probe);
    if (r.status != 0)
      GTEST_SKIP() << "user nobody cannot run " << LKUP_TOOL_PATH << " (exit status " << r.status
                   << "): a directory above it is closed to other users";
  }
  std::string ro = path("ro.dat");
  ASSERT_EQ(lkup({"create", "-q", ro}).status, 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  ASSERT_EQ(chmod(ro.c_str(), 0444), 0);
  chmod((ro + "-lock").c_str(), 0666);  // where the record manager keeps one
  Options reader;
  reader.as_nobody = true;
  reader.input = "bad line\n";
  Result r = lkup({"load", ro}, reader);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "lkup: load: " + ro +
                       " is read-only: Permission denied\n"
                       "lkup: nothing was loaded; " +
                       ro + " is unchanged\n");
}

// A file the user may write whose lock file cannot be made: the record
// manager's reason follows the status, whatever the tool says about it.
TEST_F(Cli, AFailedStatusCarriesTheRecordManagersReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the files to another user";
  Options probe;
  probe.as_nobody = true;
  if (lkup({"--version"}, probe).status != 0)
    GTEST_SKIP() << "user nobody cannot run " << LKUP_TOOL_PATH;
  std::string file = path("w.dat"), lock = file + "-lock";
  struct Case {
    mode_t directory_mode;
    bool root_lock_file;  // a lock file of root's left behind
    std::string reason;
  } cases[] = {
      {0755, false, "cannot make the lock file " + lock + ": Permission denied"},
      {01777, true, "another user's file " + lock + " is in the way of the lock file"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(lkup({"create", "--force", "-q", file}).status, 0);
    unlink(lock.c_str());
    if (c.root_lock_file) write_file(lock, "");
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(dir_.c_str(), c.directory_mode), 0);
    Options nobody;
    nobody.as_nobody = true;
    nobody.input = "abc\tN\t1\n";
    Result r = lkup({"load", file}, nobody);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "lkup: insert into " + file +
                         " failed, status 46: access denied: the file is read-only: " + c.reason +
                         "\nlkup: nothing was loaded; " + file + " is unchanged\n");
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
  }
}

TEST_F(Cli, ClosedStandardStreamsAreNotReused) {
  load_sample();
  std::string before = read_file(file_);
  Options o;
  o.no_std_streams = true;
  o.input = "a\tN\t1\nbad line\n";
  EXPECT_EQ(lkup({"load", file_}, o).status, 2);
  EXPECT_EQ(read_file(file_), before);
  EXPECT_EQ(lkup({"check", file_}).status, 0);
}

TEST_F(Cli, ABrokenPipeEndsADumpQuietly) {
  load_sample();
  Options o;
  o.close_stdout = true;
  for (const char* command : {"dump", "find"}) {
    std::vector<std::string> args = {command, file_};
    if (std::string(command) == "find") args.push_back("");
    Result r = lkup(args, o);
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_EQ(r.err, "");
  }
}

// A load into an empty file builds its indexes in key order; its dumps
// along every key are the bytes of a load that went the ordinary way (the
// first entry loaded alone, then the rest into a file that has entries).
TEST_F(Cli, ALoadIntoAnEmptyFileDumpsAsTheOrdinaryLoad) {
  std::string duplicates;
  for (int i = 0; i < 1500; ++i)
    duplicates +=
        std::string(i % 2 ? "同じ" : "同じ") + "\tN\t0000001008\t名詞," + std::to_string(i) + "\n";
  std::string sample = read_file(LKUP_SAMPLE_PATH);
  for (const std::string& input : {sample, duplicates}) {
    write_file(path("all.tsv"), input);
    size_t first_line = input.find('\n') + 1;
    write_file(path("first.tsv"), input.substr(0, first_line));
    write_file(path("rest.tsv"), input.substr(first_line));
    std::string sorted = path("sorted.dat"), ordinary = path("ordinary.dat");
    ASSERT_EQ(lkup({"create", "--force", sorted}).status, 0);
    ASSERT_EQ(lkup({"create", "--force", ordinary}).status, 0);
    Result r = lkup({"load", sorted, path("all.tsv")});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(lkup({"load", ordinary, path("first.tsv")}).status, 0);
    ASSERT_EQ(lkup({"load", ordinary, path("rest.tsv")}).status, 0);
    for (const char* key : {"0", "1", "2"})
      for (const char* format : {"tsv", "export"}) {
        Result a = lkup({"dump", "--key", key, "--format", format, sorted});
        ASSERT_EQ(a.status, 0) << a.err;
        EXPECT_EQ(a.out, lkup({"dump", "--key", key, "--format", format, ordinary}).out)
            << key << format;
      }
    EXPECT_EQ(lkup({"check", sorted}).status, 0);
  }
}

// Interrupted while it reads, a load into an empty file leaves it empty.
TEST_F(Cli, AnInterruptedLoadLeavesAnEmptyFileEmpty) {
  ASSERT_EQ(lkup({"create", file_}).status, 0);
  std::string before = lkup({"dump", "--format", "export", file_}).out;
  Options o;
  o.stderr_on_tty = true;
  bool sent = false;
  o.on_stderr = [&](pid_t pid, const std::string& err) {
    if (!sent && err.find("entries/s") != std::string::npos) {
      kill(pid, SIGINT);
      sent = true;
    }
  };
  o.input = read_file(LKUP_SAMPLE_PATH);
  o.keep_stdin_open = true;
  Result r = lkup({"load", "--progress", "always", file_, "-"}, o);
  EXPECT_TRUE(sent);
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(lkup({"dump", "--format", "export", file_}).out, before);
  EXPECT_EQ(lkup({"check", file_}).status, 0);
}

}  // namespace
