#include "signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace lkup_tool {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;
volatile std::sig_atomic_t g_input_fd = -1;

// A signal that lands between the loop's check and its next read would
// leave that read blocked on a terminal or pipe that may never send more;
// putting /dev/null under the input makes the next read end at once.
extern "C" void on_interrupt(int) {
  int saved_errno = errno;
  g_interrupted = 1;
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

bool interrupted() { return g_interrupted != 0; }

void stop_input_on_interrupt(int fd) { g_input_fd = fd; }

}  // namespace lkup_tool
