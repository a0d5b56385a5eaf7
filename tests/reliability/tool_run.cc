/*
 * Spawns the tool with a pipe on each standard stream, then feeds its input and drains both
 * outputs from one poll loop, so neither side can stall on a full pipe. The loop ends once both
 * outputs are closed, and only then is the process reaped for its status, run time and peak
 * memory. If the pipes or the spawn fail, the result keeps its default status of -1.
 */
#include "tool_run.h"

#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace reliability {

ToolResult RunTool(const std::vector<std::string>& args, const ToolOptions& options) {
  ToolResult result;
  // An input the tool stops reading must fail the write, not end the test.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> argv_text;
  // A change of user goes through the shell's setpriv, so that the tool
  // runs as a user who may not write what root made.
  if (options.as_nobody && geteuid() == 0)
    argv_text = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  argv_text.push_back(LKUP_TOOL_PATH);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv = NullTerminated(argv_text);
  std::vector<std::string> env_text = EnvironmentWith(options.env);
  std::vector<char*> envp = NullTerminated(env_text);

  // Close-on-exec keeps this process's pipe ends out of the tool; the dup2 copies on 0, 1 and 2
  // lose the flag. A tool that inherited in[1] would never see the end of its own input.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While this process held out[1] or err[1], reads of the outputs could not reach end of file and
  // the loop below would not finish.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return result;
  }
  // A blocking write larger than the room in the pipe would stop this loop from draining the
  // outputs.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::string input = options.input;
  std::string chunk(65536, 'a');
  unsigned long long endless_left = options.endless_input;
  size_t input_at = 0;
  int in_fd = in[1];
  if (input.empty() && endless_left == 0) {
    close(in_fd);
    in_fd = -1;
  }
  const auto deadline = start + std::chrono::seconds(options.timeout_seconds);
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    // poll skips entries with a negative descriptor, so closed streams drop out.
    pollfd p[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                   {err_open ? err[0] : -1, POLLIN, 0},
                   {in_fd, POLLOUT, 0}};
    int ready = poll(p, 3, 100);
    // The 100 ms poll limit brings even a silent tool here. After the kill the loop goes on until
    // the outputs end, keeping what was already written.
    if (std::chrono::steady_clock::now() > deadline) kill(pid, SIGKILL);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      ssize_t n = read(p[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (in_fd >= 0 && p[2].revents != 0) {
      // With endless_input 100000 the first write offers 65536 bytes; if all are taken, the next
      // offers 34464.
      const char* data = endless_left > 0 ? chunk.data() : input.data() + input_at;
      size_t size = endless_left > 0 ? (endless_left < chunk.size() ? endless_left : chunk.size())
                                     : input.size() - input_at;
      ssize_t n = write(in_fd, data, size);
      if (n > 0) {
        result.input_written += static_cast<unsigned long long>(n);
        if (endless_left > 0)
          endless_left -= static_cast<unsigned long long>(n);
        else
          input_at += static_cast<size_t>(n);
      }
      bool done = endless_left == 0 && input_at == input.size();
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || done) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out[0]);
  close(err[0]);
  int wait_status = 0;
  struct rusage usage = {};
  while (wait4(pid, &wait_status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.max_rss_kb = usage.ru_maxrss;
  // A tool killed at the deadline gives 128 + 9 = 137.
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  return result;
}

}  // namespace reliability
