// system.h for POSIX systems.
#include "system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace lkup_tool {

bool prepare_standard_streams() {
  bool stdout_closed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      // open returns the lowest free descriptor; the loop climbs from 0, so the lower ones are
      // already taken and the null device lands on fd itself.
      open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (fd == STDOUT_FILENO) stdout_closed = true;
    }
  }
  return stdout_closed;
}

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

bool terminal_redraws_lines(std::FILE* stream) { return is_terminal(stream); }

bool command_line_holds_characters() { return false; }

const char* end_of_input_keys() { return "Ctrl-D"; }

unsigned long long regular_file_size(std::FILE* stream) {
  struct stat st;
  if (fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode))
    return static_cast<unsigned long long>(st.st_size);
  return 0;
}

std::FILE* duplicate_standard_output() {
  int fd = dup(STDOUT_FILENO);
  if (fd < 0) fd = open("/dev/null", O_WRONLY | O_CLOEXEC);  // no standard output
  if (fd < 0) return nullptr;
  // dup does not carry close-on-exec over to the copy, so it is set here.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  std::FILE* stream = fdopen(fd, "w");
  if (stream == nullptr) close(fd);
  return stream;
}

int pipe_under_standard_output() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  // Only the read end is non-blocking; a write to a full pipe still waits.
  fcntl(p[0], F_SETFL, O_NONBLOCK);
  fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  int read_end = p[0];
  if (dup2(p[1], STDOUT_FILENO) < 0) {
    close(p[0]);
    read_end = -1;
  }
  // On success descriptor 1 keeps the write end open without this copy.
  close(p[1]);
  return read_end;
}

std::string read_waiting(int pipe_fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(pipe_fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Reached on an empty pipe (EAGAIN), at end of file or on another error; the bytes gathered so
    // far are returned alike.
    return bytes;
  }
}

bool is_broken_pipe(int errno_value) { return errno_value == EPIPE; }

int create_new_file(const std::string& path, std::FILE** out) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  *out = fdopen(fd, "wb");
  if (*out != nullptr) return 0;
  // Saved first, since close and unlink may overwrite errno.
  int err = errno;
  ::close(fd);
  ::unlink(path.c_str());
  return err;
}

int sync_file(std::FILE* stream) {
  // fflush comes first because fsync sees only what has left the stream's buffer; EIO replaces a
  // zero errno, so a failure never returns 0.
  if (std::fflush(stream) != 0 || fsync(fileno(stream)) != 0) return errno != 0 ? errno : EIO;
  return 0;
}

bool keeps_files_in_databases() { return true; }

const char* replace_failure_note() { return ""; }

}  // namespace lkup_tool
