// signals.h on Windows: the console's Ctrl-C and Ctrl-Break events, which
// the system hands to a thread of their own.  Ctrl-C counts as SIGINT
// (130), Ctrl-Break as SIGTERM (143).  A second event ends the process at
// once, as the POSIX handler's SA_RESETHAND does; an unfinished load is
// then rolled back by the record manager.  A closed console window, a
// log-off or a shutdown end the process as Windows ends it, which rolls
// back an unfinished load the same way.  There is no SIGPIPE: a write to
// a pipe nobody reads fails, and output.cc says so.
//
// A read of a console waiting for a line ends on Ctrl-C by itself; a read
// of a pipe whose writer goes on living is not cut short (nothing may be
// put under it from this thread while the main thread's read holds the
// C run-time's lock on it), and the second Ctrl-C ends that wait.
#include <windows.h>

#include <atomic>
#include <cstring>

#include "signals.h"

namespace lkup_tool {
namespace {

const int kSigint = 2;
const int kSigterm = 15;

std::atomic<int> g_signal{0};  // the signal it stands for, or 0

// The message of exit_at_once_on_interrupt; null while not armed.  Two
// buffers, so that arming anew never rewrites the one a handler may read.
char g_messages[2][1024];
std::atomic<const char*> g_exit_message{nullptr};
int g_next_buffer = 0;

void write_to_standard_error(const char* message) {
  DWORD written;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), message, static_cast<DWORD>(std::strlen(message)),
            &written, nullptr);
}

// As _exit: no exit handlers, no DLL detach while the main thread may be
// inside the record manager.
[[noreturn]] void end_now(int signal_number) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(128 + signal_number));
  for (;;) Sleep(INFINITE);
}

BOOL WINAPI on_console_event(DWORD event) {
  int signal_number;
  if (event == CTRL_C_EVENT)
    signal_number = kSigint;
  else if (event == CTRL_BREAK_EVENT)
    signal_number = kSigterm;
  else
    return FALSE;  // the system's way: the process ends
  int earlier = g_signal.exchange(signal_number);
  if (earlier != 0) end_now(earlier);
  if (const char* message = g_exit_message.load()) {
    write_to_standard_error(message);
    end_now(signal_number);
  }
  return TRUE;
}

}  // namespace

void install_signal_handlers() { SetConsoleCtrlHandler(on_console_event, TRUE); }

bool interrupted() { return g_signal.load() != 0; }

int interrupted_exit_status() {
  int signal_number = g_signal.load();
  return 128 + (signal_number != 0 ? signal_number : kSigint);
}

void stop_input_on_interrupt(int) {}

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
