// system.h for Windows, through the C run-time's descriptors (which
// lkup.dll's printf shares: both use the system's msvcrt) and the Win32
// calls beneath them.
#include "system.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>

#include "windows_error.h"

namespace lkup_tool {

int errno_from_windows_error(unsigned long error) {
  switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return EINVAL;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return EPIPE;
    default:
      return EIO;
  }
}

namespace {

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

bool is_console(HANDLE handle) {
  DWORD mode;
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// The console's code pages as they were, put back at exit: the console
// outlives the tool.
UINT g_console_input_cp = 0;
UINT g_console_output_cp = 0;

void restore_console_code_pages() {
  if (g_console_input_cp != 0) SetConsoleCP(g_console_input_cp);
  if (g_console_output_cp != 0) SetConsoleOutputCP(g_console_output_cp);
}

}  // namespace

bool prepare_standard_streams() {
  bool stdout_closed = false;
  bool console = false;
  for (int fd = 0; fd <= 2; ++fd) {
    // -1: the descriptor is not open; -2: it has no stream (a program
    // started without a console or standard handles).
    intptr_t os_handle = _get_osfhandle(fd);
    HANDLE handle = reinterpret_cast<HANDLE>(os_handle);
    if (os_handle == -1 || os_handle == -2 || handle == nullptr) {
      int null_fd = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        _dup2(null_fd, fd);
        _close(null_fd);
      }
      if (fd == 1) stdout_closed = true;
      continue;
    }
    if (is_console(handle))
      console = true;
    else
      _setmode(fd, _O_BINARY);
  }
  // The tool's texts are UTF-8 when its code page is (its manifest asks
  // for it): a console shows them as such only in code page 65001.
  if (console && GetACP() == CP_UTF8) {
    g_console_input_cp = GetConsoleCP();
    g_console_output_cp = GetConsoleOutputCP();
    SetConsoleCP(CP_UTF8);
    SetConsoleOutputCP(CP_UTF8);
    std::atexit(restore_console_code_pages);
  }
  return stdout_closed;
}

bool is_terminal(std::FILE* stream) { return is_console(handle_of(_fileno(stream))); }

bool terminal_redraws_lines(std::FILE* stream) {
  HANDLE handle = handle_of(_fileno(stream));
  DWORD mode;
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return false;
  // A console before Windows 10 takes no escape sequences: no bar there.
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool command_line_holds_characters() { return true; }

const char* end_of_input_keys() { return "Ctrl-Z and Enter"; }

unsigned long long regular_file_size(std::FILE* stream) {
  HANDLE handle = handle_of(_fileno(stream));
  LARGE_INTEGER size;
  if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK ||
      !GetFileSizeEx(handle, &size))
    return 0;
  return static_cast<unsigned long long>(size.QuadPart);
}

std::FILE* duplicate_standard_output() {
  int fd = _dup(1);
  if (fd < 0) fd = _open("NUL", _O_WRONLY);  // no standard output
  if (fd < 0) return nullptr;
  bool console = is_console(handle_of(fd));
  if (!console) _setmode(fd, _O_BINARY);
  std::FILE* stream = _fdopen(fd, console ? "w" : "wb");
  if (stream == nullptr) _close(fd);
  return stream;
}

int pipe_under_standard_output() {
  int p[2];
  if (_pipe(p, 1 << 20, _O_BINARY | _O_NOINHERIT) != 0) return -1;
  int read_end = p[0];
  if (_dup2(p[1], 1) != 0) {
    _close(p[0]);
    read_end = -1;
  }
  _close(p[1]);
  return read_end;
}

std::string read_waiting(int pipe_fd) {
  std::string bytes;
  HANDLE handle = handle_of(pipe_fd);
  char buffer[4096];
  DWORD waiting = 0;
  while (PeekNamedPipe(handle, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0) {
    int n = _read(pipe_fd, buffer, waiting < sizeof buffer ? waiting : sizeof buffer);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

bool is_broken_pipe(int errno_value) {
  // The C run-time names a write to a pipe nobody reads EINVAL; the
  // system's own code tells (Windows says ERROR_NO_DATA, Wine
  // ERROR_PIPE_NOT_CONNECTED).
  DWORD error = GetLastError();
  return errno_value == EPIPE ||
         (errno_value == EINVAL && (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE ||
                                    error == ERROR_PIPE_NOT_CONNECTED));
}

int create_new_file(const std::string& path, std::FILE** out) {
  // CREATE_NEW refuses any name that is there, a link included, so
  // nothing is followed; the file takes the directory's inherited ACL.
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return errno_from_windows_error(GetLastError());
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    DeleteFileA(path.c_str());
    return EMFILE;
  }
  *out = _fdopen(fd, "wb");
  if (*out != nullptr) return 0;
  int err = errno;
  _close(fd);
  DeleteFileA(path.c_str());
  return err;
}

int sync_file(std::FILE* stream) {
  if (std::fflush(stream) != 0) return errno != 0 ? errno : EIO;
  if (!FlushFileBuffers(handle_of(_fileno(stream))))
    return errno_from_windows_error(GetLastError());
  return 0;
}

// Our w3btrv7.dll is recmgr without its PostgreSQL backend; to it
// "postgresql:NAME" would be a path (on NTFS, a stream of the file
// "postgresql").
bool keeps_files_in_databases() { return false; }

// The record manager keeps its files from being renamed over while open
// (no FILE_SHARE_DELETE), so that no process goes on with a file that
// lost its name: replace here needs the old file free.
const char* replace_failure_note() {
  return "Windows renames no file over one that a process has open: close FILE everywhere, "
         "then replace it";
}

}  // namespace lkup_tool
