// Captures what the process writes to its standard output, at the file
// descriptor, so that the bytes the library's printf calls produce are
// compared exactly.
#ifndef LKUP_TESTS_STDOUT_CAPTURE_H
#define LKUP_TESTS_STDOUT_CAPTURE_H

#include <string>

class StdoutCapture {
 public:
  StdoutCapture();   // from here on, fd 1 writes into a temporary file
  ~StdoutCapture();  // restores fd 1
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written so far (stdout is flushed first).
  std::string text();

 private:
  int saved_fd_ = -1;
  int capture_fd_ = -1;
};

#endif  // LKUP_TESTS_STDOUT_CAPTURE_H
