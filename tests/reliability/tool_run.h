// Runs the built lkup program as an operator would, and collects its exit
// status, its output, how long it ran and the most memory it held.
#ifndef RELIABILITY_TOOL_RUN_H
#define RELIABILITY_TOOL_RUN_H

#include <functional>
#include <string>
#include <vector>

namespace reliability {

struct ToolResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  double seconds = 0;
  long max_rss_kb = 0;
  unsigned long long input_written = 0;  // bytes of input the tool took
};

struct ToolOptions {
  std::string input;                   // standard input, then its end
  unsigned long long endless_input = 0;  // instead: this many bytes of 'a', or until it stops reading
  std::vector<std::string> env;        // extra NAME=value entries
  bool as_nobody = false;              // root: run as uid and gid 65534
  int timeout_seconds = 60;            // then SIGKILL
};

ToolResult RunTool(const std::vector<std::string>& args, const ToolOptions& options = {});

}  // namespace reliability

#endif
