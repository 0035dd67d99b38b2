// The rows of a call shared out among its threads (shares.h).
#include "workers/shares.h"

namespace qzxf {
namespace detail {

namespace {

qzxf_long NextOf(std::uint64_t rows) {
  return static_cast<qzxf_long>(static_cast<std::uint32_t>(rows >> 32));
}
qzxf_long EndOf(std::uint64_t rows) {
  return static_cast<qzxf_long>(static_cast<std::uint32_t>(rows));
}

}  // namespace

RowShares::RowShares(qzxf_long height, int threads, qzxf_long least, qzxf_long most,
                     qzxf_long piece)
    : height_(height < 0 ? 0 : height),
      threads_(threads < 1 ? 1 : threads),
      least_(least < 1 ? 1 : least),
      most_(most < least_ ? least_ : most),
      piece_(piece < 1 ? 1 : piece),
      heap_(threads_ > kInlineBands ? new Band[static_cast<std::size_t>(threads_)] : nullptr),
      bands_(heap_ ? heap_.get() : inline_) {
  for (int k = 0; k < threads_; ++k)
    bands_[k].rows.store(0, std::memory_order_relaxed);
}

std::uint64_t RowShares::Pack(qzxf_long next, qzxf_long end) noexcept {
  return std::uint64_t{static_cast<std::uint32_t>(next)} << 32 | static_cast<std::uint32_t>(end);
}

int RowShares::Seat() noexcept {
  const int seat = seats_.fetch_add(1);
  return seat < threads_ ? seat : -1;
}

bool RowShares::Next(int seat, qzxf_long* from, qzxf_long* to) noexcept {
  if (seat < 0 || seat >= threads_)
    return false;
  Band& mine = bands_[seat];
  for (;;) {
    std::uint64_t rows = mine.rows.load();
    while (NextOf(rows) < EndOf(rows)) {
      const qzxf_long next = NextOf(rows), end = EndOf(rows);
      const qzxf_long until = end - next > piece_ ? next + piece_ : end;
      // Another thread may have cut the end meanwhile: the exchange then fails and reloads.
      if (mine.rows.compare_exchange_weak(rows, Pack(until, end))) {
        *from = next;
        *to = until;
        return true;
      }
    }
    if (!NewBand(mine) && !Split(seat, mine))
      return false;
  }
}

// A band from the front, installed in an empty seat (no other thread changes an empty band).
bool RowShares::NewBand(Band& mine) noexcept {
  qzxf_long r = front_.load();
  for (;;) {
    const qzxf_long left = height_ - r;
    if (left <= 0)
      return false;
    qzxf_long size = threads_ == 1 ? left : left / (2 * threads_);
    size = size < least_ ? least_ : size > most_ ? most_ : size;
    if (size > left)
      size = left;
    if (front_.compare_exchange_weak(r, r + size)) {
      mine.rows.store(Pack(r, r + size));
      return true;
    }
  }
}

// The back half of the band with the most rows not started, where both halves hold `least`.
// A band's packed value never comes back once it has changed (its next row only rises while the
// seat holds that row, and its end only falls), so an exchange that succeeds acted on the band
// as it was read.
bool RowShares::Split(int seat, Band& mine) noexcept {
  for (;;) {
    int best = -1;
    std::uint64_t bestRows = 0;
    qzxf_long bestLeft = 0;
    for (int k = 0; k < threads_; ++k) {
      if (k == seat)
        continue;
      const std::uint64_t rows = bands_[k].rows.load();
      const qzxf_long left = EndOf(rows) - NextOf(rows);
      if (left > bestLeft) {
        best = k;
        bestRows = rows;
        bestLeft = left;
      }
    }
    if (best < 0 || bestLeft / 2 < least_)
      return false;
    const qzxf_long end = EndOf(bestRows);
    const qzxf_long cut = end - bestLeft / 2;
    if (bands_[best].rows.compare_exchange_strong(bestRows, Pack(NextOf(bestRows), cut))) {
      mine.rows.store(Pack(cut, end));
      return true;
    }
  }
}

}  // namespace detail
}  // namespace qzxf
