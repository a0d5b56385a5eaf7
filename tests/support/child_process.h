// Starts a test's helper program in a child process with a report pipe on
// its descriptor 3 and a command pipe on its standard input, optionally
// under a file-size limit, a fault shim or another user (options the
// reliability helper applies itself), and collects what it reports.
#ifndef RELIABILITY_CHILD_PROCESS_H
#define RELIABILITY_CHILD_PROCESS_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace reliability {

// One report of the helper's insert command: an id and its status.  Ids
// above the entry range name the helper's other calls.
struct Report {
  uint32_t id;
  int32_t status;
};
constexpr uint32_t kReportOpen = 0xFFFFFFF0u;
constexpr uint32_t kReportClose = 0xFFFFFFF1u;
constexpr uint32_t kReportStop = 0xFFFFFFF2u;
constexpr uint32_t kReportCreate = 0xFFFFFFF3u;
constexpr uint32_t kReportBegin = 0xFFFFFFF4u;
constexpr uint32_t kReportEnd = 0xFFFFFFF5u;  // status 0: the batch is stored
constexpr uint32_t kReportLookup = 0xFFFFFFF6u;  // a lookup of entry 1 after the inserts

struct ChildOptions {
  std::vector<std::string> env;  // extra NAME=value entries
  long file_size_limit = -1;     // RLIMIT_FSIZE in bytes, SIGXFSZ ignored
  bool as_nobody = false;        // root becomes uid/gid 65534 first
};

class Child {
 public:
  // Runs program with args (its command first).
  Child(const std::string& program, const std::vector<std::string>& args,
        const ChildOptions& options = {});
#ifdef RELIABILITY_HELPER_PATH
  // Runs the reliability helper (rel_helper.cc).
  explicit Child(const std::vector<std::string>& args, const ChildOptions& options = {})
      : Child(RELIABILITY_HELPER_PATH, args, options) {}
#endif
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int report_fd() const { return fd_; }

  // Writes bytes to the child's standard input; false when it has gone.
  bool Send(const std::string& bytes);
  // Ends the child's standard input: it reads the end of its input.
  void CloseInput();

  // Reads one binary report; false at end of the pipe, or after timeout_ms
  // (-1: none) without one.
  bool ReadReport(Report* report, int timeout_ms = -1);
  // Reads the rest of the pipe as text.
  std::string ReadAllText();
  void Kill(int signal);
  // Waits for the child; the raw wait status.
  int Wait();

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int input_fd_ = -1;
  bool waited_ = false;
  std::string pending_;  // bytes of a report not yet complete
};

// For posix_spawn: this process's environment with extra NAME=value
// entries after it, and the pointer array (null-terminated) of strings,
// which must outlive it.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra);
std::vector<char*> NullTerminated(std::vector<std::string>& strings);

// "exit 0", "exit 3", "signal 9", as a person reads a wait status.
std::string DescribeWait(int wait_status);

}  // namespace reliability

#endif
