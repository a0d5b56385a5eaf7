// Starts the reliability helper in a child process with a report pipe on
// its descriptor 3, optionally under a file-size limit, a fault shim or
// another user, and collects what it reports.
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

struct ChildOptions {
  std::vector<std::string> env;  // extra NAME=value entries
  long file_size_limit = -1;     // RLIMIT_FSIZE in bytes, SIGXFSZ ignored
  bool as_nobody = false;        // root becomes uid/gid 65534 first
};

class Child {
 public:
  // Runs the helper with args (its command first).
  Child(const std::vector<std::string>& args, const ChildOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int report_fd() const { return fd_; }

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
  bool waited_ = false;
  std::string pending_;  // bytes of a report not yet complete
};

// "exit 0", "exit 3", "signal 9", as a person reads a wait status.
std::string DescribeWait(int wait_status);

}  // namespace reliability

#endif
