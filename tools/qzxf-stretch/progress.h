// tools/qzxf-stretch/progress.h
//
// The progress line on standard error: shown only on a terminal and once the work has taken
// longer than a delay (one second unless set), redrawn at most ten times a second.

#ifndef QZXF_STRETCH_PROGRESS_H_
#define QZXF_STRETCH_PROGRESS_H_

#include <chrono>

namespace qzxf_cli {

class Progress {
 public:
  // delaySeconds < 0: the default delay of one second.
  Progress(bool wanted, double delaySeconds);
  ~Progress() { Done(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Report(const char* phase, double fraction);
  // Clears the line, if one was shown.
  void Done();

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  bool shown_ = false;
  Clock::duration delay_;
  Clock::time_point start_;
  Clock::time_point last_;
};

}  // namespace qzxf_cli

#endif  // QZXF_STRETCH_PROGRESS_H_
