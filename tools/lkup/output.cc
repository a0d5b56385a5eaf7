/*
 * Keeps results apart from what the library prints. After capture_library_lines, write_out sends
 * results to a duplicate of the original standard output, while stdout feeds a pipe that
 * take_library_lines drains and converts. The first write failure stays in g_write_errno, so later
 * writes fail at once and finish_output can report it. The state is global and has no locking.
 */
#include "output.h"

#include <cerrno>
#include <cstring>

#include "cp932.h"
#include "system.h"

namespace lkup_tool {
namespace {

std::FILE* g_out = nullptr;
int g_library_pipe = -1;  // read end of the pipe the library writes into
TextMode g_mode = TextMode::kUtf8;
int g_write_errno = 0;
bool g_write_error_told = false;
bool g_stdout_closed = false;

std::string convert(std::string_view bytes, std::string_view verbatim) {
  if (g_mode == TextMode::kRaw) return std::string(bytes);
  std::string out;
  while (!bytes.empty()) {
    // An empty verbatim would be found at position 0 and remove nothing, looping forever, so it
    // counts as not found.
    std::size_t at = verbatim.empty() ? std::string_view::npos : bytes.find(verbatim);
    out += cp932_to_utf8_lossless(bytes.substr(0, at));
    if (at == std::string_view::npos) break;
    out += verbatim;
    bytes.remove_prefix(at + verbatim.size());
  }
  return out;
}

}  // namespace

void capture_library_lines(TextMode mode) {
  g_mode = mode;
  // Text already buffered in stdout must leave before the pipe goes under it, or it would be
  // captured as a library line.
  std::fflush(stdout);
  g_out = duplicate_standard_output();
  if (g_out == nullptr) {
    g_out = stdout;
    return;  // then the library's lines go out unconverted
  }
  g_library_pipe = pipe_under_standard_output();
}

std::FILE* tool_out() { return g_out != nullptr ? g_out : stdout; }

std::string take_library_lines(std::string_view verbatim) {
  // Lines still in stdio's buffer have not reached the pipe yet.
  std::fflush(stdout);
  if (g_library_pipe < 0) return {};
  std::string bytes = read_waiting(g_library_pipe);
  return convert(bytes, verbatim);
}

void pass_library_lines(std::string_view verbatim) {
  std::string text = take_library_lines(verbatim);
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void standard_output_was_closed() { g_stdout_closed = true; }
bool standard_output_closed() { return g_stdout_closed; }

bool write_out(std::string_view bytes) {
  if (g_write_errno != 0) return false;
  if (g_stdout_closed && !bytes.empty()) {
    g_write_errno = EBADF;
    return false;
  }
  std::FILE* out = tool_out();
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
    g_write_errno = errno == 0 ? EIO : is_broken_pipe(errno) ? EPIPE : errno;
    return false;
  }
  return true;
}

bool output_closed_by_reader() { return g_write_errno == EPIPE; }

bool finish_output() {
  std::FILE* out = tool_out();
  errno = 0;
  // A buffered fwrite can succeed and the error appear only here, when the flush really writes.
  if (g_write_errno == 0 && (std::fflush(out) != 0 || std::ferror(out) != 0))
    g_write_errno = errno == 0 ? EIO : is_broken_pipe(errno) ? EPIPE : errno;
  // A reader that went away counts as success here, although write_out returned false for it.
  if (g_write_errno == 0 || g_write_errno == EPIPE) return true;
  if (!g_write_error_told)
    std::fprintf(stderr, "lkup: write error: %s\n", std::strerror(g_write_errno));
  g_write_error_told = true;
  return false;
}

}  // namespace lkup_tool
