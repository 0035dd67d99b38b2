// tools/qzxf-stretch/pause_point.h
//
// A point where a job stops and waits for a signal, so that a test can interrupt it at a known
// moment rather than after a guessed time: with QZXF_PAUSE_AFTER=N in the environment, once N
// units of the result are written (rows of a stretched file, tiles of a Deep Zoom image) the
// program says "qzxf-stretch: paused after M rows" (or tiles; M >= N, the units written then) on
// standard error, and every thread that reaches the point waits there until a signal ends the
// program.

#ifndef QZXF_STRETCH_PAUSE_POINT_H_
#define QZXF_STRETCH_PAUSE_POINT_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qzxf_cli {

class PausePoint {
 public:
  // `after` 0: never pauses. `units` names what is counted, plural ("rows").
  PausePoint(std::int64_t after, const char* units) : after_(after), units_(units) {}
  PausePoint(const PausePoint&) = delete;
  PausePoint& operator=(const PausePoint&) = delete;

  // `count` more units written; pauses once they make `after`.
  void Written(std::int64_t count);

  // One unit written in jobs that may run side by side: a unit begun once `after` are begun
  // waits before it starts, so that at the pause exactly `after` units exist, each complete.
  class Unit {
   public:
    explicit Unit(PausePoint& point);
    // Without Done (the unit failed) the units held back go on, so that the job can end.
    ~Unit();
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;
    void Done();

   private:
    PausePoint& point_;
    bool counted_;
    bool done_ = false;
  };

 private:
  void Announce(std::int64_t count);
  [[noreturn]] void Wait();

  const std::int64_t after_;
  const char* const units_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t begun_ = 0;
  std::int64_t written_ = 0;
  bool paused_ = false;
  bool abandoned_ = false;
};

}  // namespace qzxf_cli

#endif  // QZXF_STRETCH_PAUSE_POINT_H_
