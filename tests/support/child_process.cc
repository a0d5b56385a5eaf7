// child_process.cc - spawning a helper with its report and command pipes.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace reliability {

// Starts the helper with commands arriving on descriptor 0 and reports leaving on descriptor 3.
// The members are set only after a successful spawn; each failure path closes the pipe ends it
// opened.
Child::Child(const std::string& program, const std::vector<std::string>& args,
             const ChildOptions& options) {
  // posix_spawn, not fork: it runs no fork handlers of the libraries loaded
  // here and is safe from a threaded process.  The helper applies the file
  // size limit and the change of user itself, before any other work.
  std::vector<std::string> argv_text = {program};
  // A limit of 0 is passed on; a negative one means no limit.
  if (options.file_size_limit >= 0)
    argv_text.push_back("--file-size-limit=" + std::to_string(options.file_size_limit));
  if (options.as_nobody) argv_text.push_back("--as-nobody");
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv = NullTerminated(argv_text);
  std::vector<std::string> env_text = EnvironmentWith(options.env);
  std::vector<char*> envp = NullTerminated(env_text);

  int fds[2], input[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  if (pipe2(input, O_CLOEXEC) != 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);  // clears close-on-exec
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  // The helper must hold the only write end of the report pipe, or its exit would not show as end
  // of file in ReadReport and ReadAllText.
  close(fds[1]);
  close(input[0]);
  if (pid_ < 0) {
    close(fds[0]);
    close(input[1]);
    return;
  }
  fd_ = fds[0];
  input_fd_ = input[1];
}

// Loops because a write to a pipe may take only part of the bytes. False means the input was
// closed or the write failed, perhaps after some bytes had gone.
bool Child::Send(const std::string& bytes) {
  // A child that has gone must fail the write, not end this process.
  static const bool sigpipe_ignored = (signal(SIGPIPE, SIG_IGN), true);
  (void)sigpipe_ignored;
  size_t sent = 0;
  while (input_fd_ >= 0 && sent < bytes.size()) {
    const ssize_t n = write(input_fd_, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return input_fd_ >= 0;
}

void Child::CloseInput() {
  if (input_fd_ >= 0) close(input_fd_);
  input_fd_ = -1;
}

// Kills and reaps a child that was not waited for, so none outlives its object or stays a zombie.
Child::~Child() {
  if (pid_ > 0 && !waited_) {
    kill(pid_, SIGKILL);
    Wait();
  }
  if (fd_ >= 0) close(fd_);
  CloseInput();
}

// Bytes of an incomplete report stay in pending_, so a call that times out midway loses nothing
// and the next one resumes there. The timeout bounds each poll, not the whole call; a negative one
// waits without limit.
bool Child::ReadReport(Report* report, int timeout_ms) {
  while (pending_.size() < sizeof(Report)) {
    if (timeout_ms >= 0) {
      pollfd p = {fd_, POLLIN, 0};
      const int ready = poll(&p, 1, timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
    }
    char bytes[256];
    // Asking only for the missing bytes leaves the following report in the pipe.
    const size_t want = sizeof(Report) - pending_.size();
    const ssize_t got = read(fd_, bytes, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    pending_.append(bytes, static_cast<size_t>(got));
  }
  std::memcpy(report, pending_.data(), sizeof(Report));
  pending_.erase(0, sizeof(Report));
  return true;
}

// Starts with what an unfinished ReadReport left behind, then blocks until the write end is
// closed.
std::string Child::ReadAllText() {
  std::string text = pending_;
  pending_.clear();
  char bytes[4096];
  for (;;) {
    const ssize_t got = read(fd_, bytes, sizeof bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(bytes, static_cast<size_t>(got));
  }
  return text;
}

// Once reaped, the pid may belong to another process, so waited_ bars the signal.
void Child::Kill(int signal) {
  if (pid_ > 0 && !waited_) kill(pid_, signal);
}

// Returns the raw wait status, which DescribeWait can decode, not an exit code.
int Child::Wait() {
  int status = 0;
  if (pid_ <= 0) return -1;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  waited_ = true;
  return status;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers refer into the caller's strings, which must stay alive and unchanged until the
// spawn is done. The closing null is the end mark posix_spawn needs for argv and envp.
std::vector<char*> NullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A normal exit with code 3 reads "exit 3", a death by SIGKILL "signal 9".
std::string DescribeWait(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return "signal " + std::to_string(WTERMSIG(wait_status));
  return "wait status " + std::to_string(wait_status);
}

}  // namespace reliability
