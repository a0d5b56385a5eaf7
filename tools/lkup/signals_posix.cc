// signals.h on POSIX systems: SIGINT and SIGTERM, and SIGPIPE ignored.
#include "signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace lkup_tool {
namespace {

volatile std::sig_atomic_t g_signal = 0;  // the signal that stopped us, or 0
volatile std::sig_atomic_t g_input_fd = -1;

// The message of exit_at_once_on_interrupt; null while not armed.  Two
// buffers, so that arming anew never rewrites the one a handler may read.
char g_messages[2][1024];
std::atomic<const char*> g_exit_message{nullptr};
int g_next_buffer = 0;

// A signal that lands between the loop's check and its next read would
// leave that read blocked on a terminal or pipe that may never send more;
// putting /dev/null under the input makes the next read end at once.
extern "C" void on_interrupt(int signal_number) {
  int saved_errno = errno;
  g_signal = signal_number;
  if (const char* message = g_exit_message.load()) {
    ssize_t ignored = write(STDERR_FILENO, message, std::strlen(message));
    (void)ignored;
    _exit(128 + signal_number);
  }
  if (g_input_fd >= 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
      dup2(null_fd, g_input_fd);
      close(null_fd);
    }
  }
  errno = saved_errno;
}

}  // namespace

void install_signal_handlers() {
  struct sigaction action = {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a read of a terminal returns, so the stop is seen.  A
  // second Ctrl-C ends the process at once (an unfinished load is still
  // rolled back by the record manager).
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

bool interrupted() { return g_signal != 0; }

int interrupted_exit_status() { return 128 + (g_signal != 0 ? g_signal : SIGINT); }

void stop_input_on_interrupt(int fd) { g_input_fd = fd; }

void exit_at_once_on_interrupt(const std::string& message) {
  char* buffer = g_messages[g_next_buffer];
  g_next_buffer = 1 - g_next_buffer;
  std::size_t n =
      message.size() < sizeof g_messages[0] - 1 ? message.size() : sizeof g_messages[0] - 1;
  std::memcpy(buffer, message.data(), n);
  buffer[n] = '\0';
  g_exit_message.store(buffer);
}

void stop_calmly_on_interrupt() { g_exit_message.store(nullptr); }

}  // namespace lkup_tool
