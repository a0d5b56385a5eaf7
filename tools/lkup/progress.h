// The load's progress bar on standard error: entries done, rate, and the
// share of the input read when its size is known.  Drawn only when standard
// error is a terminal; with kAuto only once the load has run half a second,
// so short loads stay quiet.
#ifndef LKUP_TOOL_PROGRESS_H
#define LKUP_TOOL_PROGRESS_H

#include <chrono>
#include <cstdio>
#include <string>

namespace lkup_tool {

enum class ProgressMode { kAuto, kAlways, kNever };

class Progress {
 public:
  // total_bytes 0: the input's size is unknown (a pipe).
  Progress(ProgressMode mode, unsigned long long total_bytes, std::FILE* terminal = stderr);

  // Cheap enough to call for every entry.
  void update(unsigned long long entries, unsigned long long bytes_read);
  // Draws the final state and ends the line, if the bar was shown.
  void finish(unsigned long long entries, unsigned long long bytes_read);

  // Seconds since the start.
  double elapsed() const;

 private:
  void draw(unsigned long long entries, unsigned long long bytes_read);
  bool enabled_;
  bool delayed_;
  bool shown_ = false;
  unsigned long long total_;
  std::FILE* terminal_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

// 1234567 as "1,234,567".
std::string with_thousands(unsigned long long n);

}  // namespace lkup_tool

#endif  // LKUP_TOOL_PROGRESS_H
