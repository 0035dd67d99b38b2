// tools/qzxf-stretch/progress.cpp
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace qzxf_cli {

// The delay runs from construction, not from the first Report.
Progress::Progress(bool wanted, double delaySeconds)
    : enabled_(wanted && isatty(STDERR_FILENO)),
      delay_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(delaySeconds < 0 ? 1.0 : delaySeconds))),
      start_(Clock::now()),
      last_(start_) {}

void Progress::Report(const char* phase, double fraction) {
  if (!enabled_) {
    return;
  }
  const Clock::time_point now = Clock::now();
  // A fraction of 1 skips the 100 ms limit but not the delay, so quick work draws nothing.
  if (now - start_ < delay_ ||
      (shown_ && now - last_ < std::chrono::milliseconds(100) && fraction < 1)) {
    return;
  }
  last_ = now;
  shown_ = true;
  // Percentages truncate, but 99.5 and up show as 100: 0.994 gives 99, 0.996 gives 100.
  std::fprintf(stderr, "\rqzxf-stretch: %s %3d%%\033[K", phase,
               static_cast<int>(fraction * 100 + 0.5 < 100 ? fraction * 100 : 100));
  std::fflush(stderr);
}

void Progress::Done() {
  if (shown_) {
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    // Makes a repeated Done, such as the destructor's, write nothing.
    shown_ = false;
  }
}

}  // namespace qzxf_cli
