/*
 * Draws a one-line progress bar that overwrites itself. Each update passes through throttles
 * before draw runs, and draw sets shown_, which switches update from the start delay to the redraw
 * interval and lets finish act. Elapsed time comes from a steady clock, so changes to the system
 * time do not disturb the rate.
 */
#include "progress.h"

#include "system.h"

namespace lkup_tool {

using Clock = std::chrono::steady_clock;

std::string with_thousands(unsigned long long n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: for 1234567, before index 1
    // (6 left) and index 4 (3 left).
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

Progress::Progress(ProgressMode mode, unsigned long long total_bytes, std::FILE* terminal)
    : enabled_(mode != ProgressMode::kNever && terminal_redraws_lines(terminal)),
      delayed_(mode == ProgressMode::kAuto),
      total_(total_bytes),
      terminal_(terminal),
      start_(Clock::now()),
      last_draw_(start_) {}

double Progress::elapsed() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

void Progress::update(unsigned long long entries, unsigned long long bytes_read) {
  if (!enabled_) return;
  // Reading the clock for every entry would cost more than the bar is worth.
  if ((shown_ || delayed_) && entries % 256 != 0) return;
  Clock::time_point now = Clock::now();
  // Without the delay, the first update draws at once, whatever the entry count.
  if (!shown_ && delayed_ && now - start_ < std::chrono::milliseconds(500)) return;
  if (shown_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  draw(entries, bytes_read);
}

void Progress::finish(unsigned long long entries, unsigned long long bytes_read) {
  // A load that never drew a bar gets no stray newline either.
  if (!shown_) return;
  draw(entries, bytes_read);
  std::fputc('\n', terminal_);
  std::fflush(terminal_);
}

void Progress::draw(unsigned long long entries, unsigned long long bytes_read) {
  shown_ = true;
  double seconds = elapsed();
  unsigned long long rate =
      seconds > 0 ? static_cast<unsigned long long>(static_cast<double>(entries) / seconds) : 0;
  std::string line = "\r";
  if (total_ > 0) {
    // Capping at 100 keeps kWidth - filled from wrapping around when more is read than total_. For
    // 50 of 200 bytes: 25%, 7 marks and 23 dashes.
    unsigned percent =
        static_cast<unsigned>(bytes_read >= total_ ? 100 : bytes_read * 100 / total_);
    const unsigned kWidth = 30;
    unsigned filled = percent * kWidth / 100;
    line += '[';
    line.append(filled, '#');
    line.append(kWidth - filled, '-');
    line += "] " + std::to_string(percent) + "%  ";
  }
  // The closing escape erases what a longer earlier line left behind.
  line += with_thousands(entries) + " entries  " + with_thousands(rate) + " entries/s\x1b[K";
  std::fputs(line.c_str(), terminal_);
  std::fflush(terminal_);
}

}  // namespace lkup_tool
