/*
 * Points descriptor 1 at a temporary file and later back, flushing stdio before each switch so
 * buffered bytes land on the right side.
 */
#include "stdout_capture.h"

#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
#include <io.h>
#define dup _dup
#define dup2 _dup2
#define close _close
#define lseek _lseek
#define read _read
#else
#include <unistd.h>
#endif

StdoutCapture::StdoutCapture() {
  fflush(stdout);
  FILE* file = tmpfile();
  if (file == nullptr) abort();
  // The duplicate keeps the file open after fclose.
  capture_fd_ = dup(fileno(file));
  fclose(file);
  saved_fd_ = dup(1);
  if (capture_fd_ < 0 || saved_fd_ < 0 || dup2(capture_fd_, 1) < 0) abort();
}

StdoutCapture::~StdoutCapture() {
  fflush(stdout);
  dup2(saved_fd_, 1);
  close(saved_fd_);
  close(capture_fd_);
}

std::string StdoutCapture::text() {
  fflush(stdout);
  std::string out;
  // Descriptor 1 shares this offset; reading to the end puts it back for later writes.
  lseek(capture_fd_, 0, SEEK_SET);
  char chunk[4096];
  for (;;) {
    int n = static_cast<int>(read(capture_fd_, chunk, sizeof chunk));
    if (n <= 0) break;
    out.append(chunk, n);
  }
  return out;
}
