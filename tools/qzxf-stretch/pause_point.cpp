// tools/qzxf-stretch/pause_point.cpp
#include "pause_point.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>

namespace qzxf_cli {

void PausePoint::Wait() {
  // A signal's handler removes what the job made and ends the program with that signal; one
  // that is handled otherwise, or ignored, leaves the thread waiting.
  for (;;) {
    pause();
  }
}

void PausePoint::Announce(std::int64_t count) {
  // The test that set the point reads this line, then signals.
  std::fprintf(stderr, "qzxf-stretch: paused after %" PRId64 " %s\n", count, units_);
  std::fflush(stderr);
}

void PausePoint::Written(std::int64_t count) {
  if (after_ <= 0) {
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  written_ += count;
  if (written_ < after_ && !paused_) {
    return;
  }
  const bool first = !paused_;
  const std::int64_t written = written_;
  paused_ = true;
  lock.unlock();
  if (first) {
    Announce(written);
  }
  Wait();
}

PausePoint::Unit::Unit(PausePoint& point) : point_(point), counted_(point.after_ > 0) {
  if (!counted_) {
    return;
  }
  std::unique_lock<std::mutex> lock(point_.mutex_);
  if (point_.begun_++ < point_.after_) {
    return;
  }
  point_.changed_.wait(lock, [&] { return point_.paused_ || point_.abandoned_; });
  if (point_.paused_) {
    lock.unlock();
    point_.Wait();
  }
  counted_ = false;  // the count was given up: this unit goes on uncounted
}

PausePoint::Unit::~Unit() {
  if (counted_ && !done_) {
    {
      std::lock_guard<std::mutex> lock(point_.mutex_);
      point_.abandoned_ = true;
    }
    point_.changed_.notify_all();
  }
}

void PausePoint::Unit::Done() {
  done_ = true;
  if (!counted_) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(point_.mutex_);
    if (++point_.written_ < point_.after_ || point_.abandoned_) {
      return;
    }
    point_.paused_ = true;
  }
  point_.changed_.notify_all();
  point_.Announce(point_.after_);
  point_.Wait();
}

}  // namespace qzxf_cli
