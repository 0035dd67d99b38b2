// The rows of a call shared out among its threads: bands taken from the front as the rows run
// out, each band run a piece at a time, and a thread that finds no band left takes the back half
// of the rows that another thread's band has not started, so that a thread that came late or was
// stopped mid-band holds up the others by one piece at most.
#ifndef QZXF_SRC_WORKERS_SHARES_H_
#define QZXF_SRC_WORKERS_SHARES_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "qzxform/platform.h"

namespace qzxf {
namespace detail {

class RowShares {
 public:
  // Rows [0, height) for up to `threads` threads: bands of `least` to `most` rows (a share of
  // what is left for each thread, the last rows excepted), run in pieces of at most `piece`
  // rows; a band is split only where both halves hold `least` rows or more. Throws
  // std::bad_alloc.
  RowShares(qzxf_long height, int threads, qzxf_long least, qzxf_long most, qzxf_long piece);
  RowShares(const RowShares&) = delete;
  RowShares& operator=(const RowShares&) = delete;

  // A thread's seat, 0 to threads - 1, or -1 when every seat is taken (such a thread has no
  // rows). Each thread that calls Next takes one first.
  int Seat() noexcept;

  // The next rows [*from, *to) for the thread in `seat` to run, or false when none is left to
  // it: the next piece of its band, else a new band, else the back half of another's.
  bool Next(int seat, qzxf_long* from, qzxf_long* to) noexcept;

 private:
  // A seat's band: the first row not started and the end, packed so that the owner's claim of
  // a piece and another thread's split are each one exchange.
  struct alignas(64) Band {
    std::atomic<std::uint64_t> rows;  // set for the seats in use only, by the constructor
  };
  static std::uint64_t Pack(qzxf_long next, qzxf_long end) noexcept;
  bool NewBand(Band& mine) noexcept;
  bool Split(int seat, Band& mine) noexcept;

  qzxf_long height_;
  int threads_;
  qzxf_long least_, most_, piece_;
  std::atomic<qzxf_long> front_{0};  // the first row not in any band
  std::atomic<int> seats_{0};
  // The bands of a few threads are held in place, so that a small call allocates nothing.
  static constexpr int kInlineBands = 16;
  Band inline_[kInlineBands];
  std::unique_ptr<Band[]> heap_;
  Band* bands_;
};

}  // namespace detail
}  // namespace qzxf

#endif  // QZXF_SRC_WORKERS_SHARES_H_
